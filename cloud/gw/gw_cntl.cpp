// gw_cntl_init: load and check the stored records (factory reset on a failed check), then
// register every message and timer message and start the first network-configuration step.
#include "cloud/gw/gw_control.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/mem/str_util.h"
#include "cloud/api/cloud_api.h"
#include "cloud/gw/gw_steps.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/log/log_seq.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/dp_schema.h"
#include "cloud/records/hash_map.h"
#include "cloud/tls/tls_wrapper.h"

namespace {

// Fixed versions of the descriptor.
constexpr const char* kBv = "30.01";
constexpr const char* kPv = "2.2";
constexpr const char* kLpv = "3.3";
constexpr const char* kCadv = "1.0.1";
constexpr const char* kCdv = "1.0.0";
// Upper bound for attached attributes. gw_cntl_init refuses a larger count when abi is not 0, and
// the copy loops stop at it as well.
constexpr uint32_t kMaxAttr = 4;

// Messages in registration order, with their handlers.
struct MsgRow {
  // A pointer to member, so one loop can fill, clear or unregister the ids. The handler sits
  // beside it because unregistering needs both.
  uint16_t GW_CNTL_S::*field;
  MSG_CALLBACK cb;
};
// A new message needs one row here: zero_record, gw_cntl_success_proc and undo_registration all
// walk this table.
const MsgRow kMsgs[] = {
    {&GW_CNTL_S::msg_lowpower, __gw_nw_lowpower_cb},
    {&GW_CNTL_S::msg_smt_cfg, __gw_nw_smt_cfg_cb},
    {&GW_CNTL_S::msg_smt_cfg_stop, __gw_nw_smt_cfg_stop_cb},
    {&GW_CNTL_S::msg_ap_cfg, __gw_nw_ap_cfg_cb},
    {&GW_CNTL_S::msg_ap_cfg_stop, __gw_nw_ap_cfg_stop_cb},
    {&GW_CNTL_S::msg_wf_reset, __wf_reset_cb},
    {&GW_CNTL_S::msg_net_conn, __gw_net_conn_cb},
    {&GW_CNTL_S::msg_actived, __gw_actived_cb},
    {&GW_CNTL_S::msg_unregister, __gw_unregister_cb},
    {&GW_CNTL_S::msg_unactive, __gw_unactive_cb},
    {&GW_CNTL_S::msg_get_upgrd_if, __get_upgrd_if_cb},
    {&GW_CNTL_S::msg_upload_log, __gw_upload_log_cb},
};

// Timer messages in creation order, with their handlers.
struct TmRow {
  // The member is itself a pointer, so null marks a timer message that has not been created.
  TM_MSG_S* GW_CNTL_S::*field;
  TM_MSG_CB cb;
};
const TmRow kTms[] = {
    {&GW_CNTL_S::tmm_short, __tmm_short_cb},
    {&GW_CNTL_S::tmm_long, __tmm_long_cb},
    {&GW_CNTL_S::tm_conn_monitor, __gw_connect_monitor__cb},
    {&GW_CNTL_S::tm_get_url_cfg, __tmm_get_url_cfg_cb},
    {&GW_CNTL_S::tm_register, __tmm_gw_register_cb},
    {&GW_CNTL_S::tm_actv, __tmm_gw_actv_cb},
    {&GW_CNTL_S::tm_if_sync, __tmm_gw_if_sync_cb},
    {&GW_CNTL_S::tm_fw_ug, __gw_fw_ug__cb},
    {&GW_CNTL_S::tm_rst_log, __gw_rst_log__cb},
    {&GW_CNTL_S::tm_ug_cfg, __gw_ug_cfg_cb},
    {&GW_CNTL_S::tm_dev_delete, __tmm_dev_delete},
};

// A null source gives an empty string; a longer one is cut to cap - 1 characters and still
// terminated.
void copy_str(char* dst, size_t cap, const char* src) {
  std::snprintf(dst, cap, "%s", src ? src : "");
}

// Zeroes the record (it holds mutexes and atomics, so field by field).
void zero_record(GW_CNTL_S* g) {
  g->serial_no = nullptr;
  g->wf_cfg_mode = 0;
  g->ap_sta_cfg = 0;
  g->unact_nc_mode = 0;
  g->ext_stat = 0;
  g->fk_flag = 0;
  g->nc_log_seq = nullptr;
  std::memset(&g->gw_base, 0, sizeof(g->gw_base));
  std::memset(&g->gw_wsm, 0, sizeof(g->gw_wsm));
  std::memset(&g->gw_if, 0, sizeof(g->gw_if));
  std::memset(&g->gw_actv, 0, sizeof(g->gw_actv));
  g->dev_num = 0;
  g->dev_list = nullptr;
  // A map that is still held is emptied and destroyed before its pointer is dropped, or it would
  // leak.
  if (g->dev_map) {
    hash_map_clear(g->dev_map);
    hash_map_destroy(g->dev_map);
  }
  g->dev_map = nullptr;
  g->cbs = IOT_DEV_CBS_S{};
  g->gw_cbs = IOT_GW_CBS_S{};
  g->ug_ctx = nullptr;
  // Handles and ids are forgotten here, not released. undo_registration gives them back, so it has
  // to run before the record is zeroed again; a failing gw_cntl_success_proc and
  // gw_cntl_reset_for_restart both call it.
  for (const auto& t : kTms) g->*(t.field) = nullptr;
  for (const auto& m : kMsgs) g->*(m.field) = GW_MSG_ID_INVALID;
  g->nw_stat_timer = 0;
  g->nw_stat_cb = nullptr;
}

// Borrowed pointers to the arguments of gw_cntl_init, bundled for the load, refresh and reset
// steps and valid during that call.
struct InitIn {
  const GW_INIT_CFG_S* cfg;
  const char* pk;
  const char* sw_ver;
  const char* dev_sw_ver;
  uint8_t tp;
  const GW_ATTACH_ATTR_T* attr;
  uint32_t attr_num;
};

void set_fixed_versions(GW_DESC_IF_S* d) {
  copy_str(d->bv, sizeof(d->bv), kBv);
  copy_str(d->pv, sizeof(d->pv), kPv);
  copy_str(d->lpv, sizeof(d->lpv), kLpv);
  copy_str(d->cadv, sizeof(d->cadv), kCadv);
  copy_str(d->cdv, sizeof(d->cdv), kCdv);
}

// Factory reset of the stored records during init: keeps the identity and activation record.
int reset_factory(GW_CNTL_S* g, const InitIn& in) {
  PR_NOTICE("enter reset factory");
  // The descriptor is rebuilt from the arguments, so leftovers such as sync or a dropped attribute
  // go with the old one.
  std::memset(&g->gw_if, 0, sizeof(g->gw_if));
  copy_str(g->gw_if.product_key, sizeof(g->gw_if.product_key), in.pk);
  set_fixed_versions(&g->gw_if);
  copy_str(g->gw_if.sw_ver, sizeof(g->gw_if.sw_ver), in.sw_ver);
  g->gw_if.abi = in.cfg->abi;
  // The two abi tests overlap: abi 0 stores the device version and tp, abi 1 stores these and the
  // attributes, abi 2 and above stores the attributes without them.
  if (in.cfg->abi < 2) {
    if (in.dev_sw_ver) copy_str(g->gw_if.dev_sw_ver, sizeof(g->gw_if.dev_sw_ver), in.dev_sw_ver);
    g->gw_if.tp = in.tp;
  }
  if (in.cfg->abi != 0) {
    for (uint32_t i = 0; i < in.attr_num && i < kMaxAttr; ++i) g->gw_if.attr[i] = in.attr[i];
    g->gw_if.attr_num = static_cast<uint8_t>(in.attr_num);
  }
  // A failed descriptor write is logged and the reset goes on, while a failed write of the work
  // state below ends it.
  if (wd_gw_desc_if_write(&g->gw_if) != 0) PR_ERR("wd_gw_desc_if_write error");
  std::memset(&g->gw_wsm, 0, sizeof(g->gw_wsm));
  // Picks the step that gw_cntl_success_proc posts first. With unact_nc_mode 0 or 2, nc_tp becomes
  // 2 and msg_ap_cfg follows; with 1 it becomes 1 and msg_smt_cfg follows. In other modes nc_tp
  // keeps the 0 from the memset, which leads to msg_lowpower.
  if (g->wf_cfg_mode == GW_WF_CFG_NORMAL || g->wf_cfg_mode == GW_WF_CFG_OTHER)
    g->gw_wsm.nc_tp = (g->unact_nc_mode == 0 || g->unact_nc_mode == 2) ? 2 : 1;
  int r = wd_gw_wsm_write(&g->gw_wsm);
  if (r != 0) return r;
  GW_ACTV_IF_S stored{};
  r = wd_gw_actv_if_read(&stored);
  // -901 means that no record is stored, so an empty one is created. A record that exists is left
  // alone, which is how activation data outlives this reset.
  if (r == -901) {
    GW_ACTV_IF_S empty{};
    if (wd_gw_actv_if_write(&empty) != 0) {
      PR_ERR("wd_gw_actv_if_write err:%d", r);
      return -901;
    }
  }
  r = wd_dev_if_delete_all();
  if (r != 0) return r;
  // The application's callbacks are copied only after init: this call reaches none yet.
  if (g->cbs.gw_status_cb) g->cbs.gw_status_cb(GW_STATUS_RESET_FACTORY_INIT);
  return 0;
}

// Loads the work state, descriptor and activation record; 1 means "reset".
int load_and_check(GW_CNTL_S* g, const InitIn& in, int* err) {
  *err = 0;
  // Besides 1 for a reset, 0 lets init continue with refresh_versions, and -1 makes gw_cntl_init
  // fail with the code in *err.
  if (wd_gw_wsm_read(&g->gw_wsm) != 0) {
    PR_ERR("wd_gw_wsm_read err:%d", -1);
    return 1;
  }
  PR_DEBUG("gw_cntl.gw_wsm.stat:%d", g->gw_wsm.stat);
  PR_DEBUG("gw_cntl.gw_wsm.nc_tp:%d", g->gw_wsm.nc_tp);
  PR_DEBUG("gw_cntl.gw_wsm.md:%d", g->gw_wsm.md);
  if (g->wf_cfg_mode == 0 || g->wf_cfg_mode == 1 || g->wf_cfg_mode == 3) {
    // From nc_tp 3 on, the device would go straight to connecting, which needs credentials. The
    // reset comes when both are empty; an ssid without a token passes.
    if (g->gw_wsm.nc_tp >= 3 && !g->gw_wsm.ssid[0] && !g->gw_wsm.token[0]) {
      PR_ERR("token invalid,go to reset fac");
      return 1;
    }
    if ((g->wf_cfg_mode == 0 || g->wf_cfg_mode == 3) && g->gw_wsm.nc_tp == 0) {
      PR_ERR("wifi config method do't fit");
      return 1;
    }
    // In modes 0, 1 and 3 a set md forces a reset, so gw_cntl_success_proc meets md 1 or 2 from
    // storage just in other modes, such as 2.
    if (g->gw_wsm.md != 0) {
      PR_ERR("wifi config method do't fit");
      return 1;
    }
  }
  if (wd_gw_desc_if_read(&g->gw_if) != 0) {
    PR_ERR("wd_gw_wsm_read err:%d", -1);
    return 1;
  }
  // The stored descriptor has to belong to the same abi, tp and product key, the key compared
  // without regard to case. Otherwise the records were made for another configuration and are
  // rebuilt.
  if (g->gw_if.abi != in.cfg->abi || g->gw_if.tp != in.tp ||
      strcasecmp(g->gw_if.product_key, in.pk) != 0) {
    PR_ERR("abi/pid/tp invalid");
    return 1;
  }
  if (in.cfg->abi != 0) {
    if (g->gw_if.attr_num != in.attr_num) {
      PR_ERR("attr_num change,gw_if.attr_num:%d attr_num:%u", g->gw_if.attr_num, in.attr_num);
      return 1;
    }
    // Types are compared by position, so the same attributes passed in another order also lead to
    // a reset. The index stays in range because init has limited attr_num to kMaxAttr.
    for (uint32_t i = 0; i < in.attr_num; ++i)
      if (g->gw_if.attr[i].tp != in.attr[i].tp) {
        PR_ERR("attribute type check fail. idx:%u tp:%d input:%d", i, g->gw_if.attr[i].tp,
               in.attr[i].tp);
        return 1;
      }
  }
  int r = wd_gw_actv_if_read(&g->gw_actv);
  if (r != 0) {
    // A failed read leaves an empty record in memory and in storage. With -901 the device is
    // reset. With another code a gateway that is not activated carries on, while an activated one
    // fails the key test below and is reset too.
    std::memset(&g->gw_actv, 0, sizeof(g->gw_actv));
    if (wd_gw_actv_if_write(&g->gw_actv) != 0) {
      PR_ERR("wd_gw_actv_if_write err:%d", r);
      *err = r;
      return -1;
    }
    if (r == -901) {
      PR_ERR("device do't find err:%d", r);
      return 1;
    }
  }
  // An activated gateway cannot work without its keys, both URLs and time zone; a single empty
  // field is enough for a reset.
  if (g->gw_wsm.stat >= GW_ACTIVED) {
    const GW_ACTV_IF_S& a = g->gw_actv;
    if (!a.key[0] || !a.lckey[0] || !a.h_url[0] || !a.mq_url[0] || !a.time_z[0]) {
      PR_ERR("key/url invalid");
      return 1;
    }
  }
  return 0;
}

// Fixed versions and the firmware version; a change asks for a versions upload.
int refresh_versions(GW_CNTL_S* g, const InitIn& in) {
  // Runs after load_and_check has returned 0. New strings go into gw_if in memory and sync marks
  // them for upload; this function does not write the descriptor itself. A return of 1 asks for a
  // factory reset.
  GW_DESC_IF_S& d = g->gw_if;
  bool activated = g->gw_wsm.stat >= GW_ACTIVED;
  // Ignores case and treats a null b as empty, so an absent string equals an empty stored one.
  auto differs = [](const char* a, const char* b) { return strcasecmp(a, b ? b : "") != 0; };
  if (differs(d.pv, kPv) || differs(d.bv, kBv) || differs(d.sw_ver, in.sw_ver) ||
      differs(d.lpv, kLpv)) {
    copy_str(d.pv, sizeof(d.pv), kPv);
    copy_str(d.bv, sizeof(d.bv), kBv);
    copy_str(d.sw_ver, sizeof(d.sw_ver), in.sw_ver);
    copy_str(d.lpv, sizeof(d.lpv), kLpv);
    if (activated) d.sync = 1;
  }
  if (in.cfg->abi < 2) {
    const char* dsv = in.dev_sw_ver ? in.dev_sw_ver : "";
    if (differs(d.dev_sw_ver, dsv) || differs(d.cadv, kCadv) || differs(d.cdv, kCdv)) {
      copy_str(d.dev_sw_ver, sizeof(d.dev_sw_ver), dsv);
      copy_str(d.cadv, sizeof(d.cadv), kCadv);
      copy_str(d.cdv, sizeof(d.cdv), kCdv);
      if (activated) d.sync = 1;
    }
  } else if (d.sync != 1) {
    for (uint32_t i = 0; i < in.attr_num && i < kMaxAttr; ++i)
      if (differs(d.attr[i].ver, in.attr[i].ver)) {
        copy_str(d.attr[i].ver, sizeof(d.attr[i].ver), in.attr[i].ver);
        if (activated) d.sync = 1;
      }
  }
  // With abi below 2 there is one device to bind and no list to load. It is bound once the gateway
  // is activated, and a failure turns into a reset.
  if (in.cfg->abi < 2 && activated) return __gw_single_dev_bind() != 0 ? 1 : 0;
  if (in.cfg->abi >= 2 && g->gw_wsm.stat != 0) {
    PR_DEBUG("Begin Load Devices");
    uint32_t idx = 0;
    DEV_DESC_IF_S dev{};
    int cnt = 0;
    // The loop does not change idx itself but hands its address to wd_dev_if_read. -901 marks the
    // end of the list; another error leads to a reset.
    for (;;) {
      int r = wd_dev_if_read(&idx, &dev);
      PR_DEBUG("Index:%u ret:%d devId:%s", idx, r, dev.id);
      if (r == -901) break;
      if (r != 0) {
        PR_ERR("wd_dev_if_read err:%d", r);
        return 1;
      }
      // One device that fails to bind costs the whole list, because the reset that follows deletes
      // every stored device.
      r = gw_lc_bind_device_pk(&dev, 1);
      if (r != 0) {
        PR_ERR("gw_lc_bind_device_pk err:%d", r);
        return 1;
      }
      ++cnt;
    }
    PR_DEBUG("Load Devices Finish. Cnt:%d", cnt);
  }
  return 0;
}

// Works on a half-finished registration: unset fields are skipped and the others are cleared after
// release, so a second call does nothing.
void undo_registration(GW_CNTL_S* g) {
  for (const auto& m : kMsgs) {
    if (g->*(m.field) != GW_MSG_ID_INVALID) cmmod_unreg_own_msgcb(g->*(m.field), m.cb);
    g->*(m.field) = GW_MSG_ID_INVALID;
  }
  for (const auto& t : kTms) {
    if (g->*(t.field)) cmmod_release_tm_msg(g->*(t.field));
    g->*(t.field) = nullptr;
  }
}

// Guards the callbacks handed over before init, which gw_cntl_init copies into the record just
// before the first step is posted.
std::mutex g_pending_mu;
IOT_DEV_CBS_S g_pending_cbs{};
bool g_has_pending = false;

}  // namespace

// cbs must point to an IOT_DEV_CBS_S. It is copied, so the caller need not keep it; null withdraws
// callbacks set earlier.
void gw_cntl_set_pending_cbs(const void* cbs) {
  std::lock_guard<std::mutex> lk(g_pending_mu);
  g_has_pending = cbs != nullptr;
  if (cbs) g_pending_cbs = *static_cast<const IOT_DEV_CBS_S*>(cbs);
}

// Registers messages first, then timers, and posts the first step last, since that step may use
// any of them at once. On failure it undoes its own registrations, so the caller has just the map
// to free.
int gw_cntl_success_proc(void) {
  GW_CNTL_S* g = get_gw_cntl();
  int r = 0;
  for (const auto& m : kMsgs) {
    uint16_t id = GW_MSG_ID_INVALID;
    r = cmmod_get_free_msgid(&id);
    if (r == 0) {
      // Stored before the handler is registered, so undo_registration also covers the row whose
      // registration fails.
      g->*(m.field) = id;
      r = cmmod_reg_msgcb(id, m.cb);
    }
    if (r != 0) {
      undo_registration(g);
      return r;
    }
  }
  for (const auto& t : kTms) {
    r = cmmod_cr_tm_msg_hand(t.cb, nullptr, &(g->*(t.field)));
    if (r != 0) {
      undo_registration(g);
      return r;
    }
  }
  // The log sequence is optional: without it the pointer is null and start-up continues.
  if (create_log_seq("def", log_serv_handle_netcfg_err_log_seq_cb, &g->nc_log_seq) != 0)
    g->nc_log_seq = nullptr;
  iot_httpc_log_seq_init();
  // Decided on copies: the steps posted here start on "cmmod" at once and rewrite gw_wsm.
  gw_cntl_rec_lock();
  GW_WSM_S& w = g->gw_wsm;
  const uint8_t nc_tp0 = w.nc_tp, md0 = w.md;
  // An activated gateway about to be configured again drops back to registered. For example, nc_tp
  // 3 with md 1 becomes registered with nc_tp 1 and msg_smt_cfg is posted; nc_tp 3 with md 0 stays
  // activated and msg_net_conn is posted.
  if ((nc_tp0 == 1 || nc_tp0 == 2 || (nc_tp0 >= 3 && (md0 == 1 || md0 == 2))) &&
      w.stat == GW_ACTIVED)
    w.stat = GW_REGISTERED;
  if (nc_tp0 >= 3 && (md0 == 1 || md0 == 2)) w.nc_tp = md0;
  gw_cntl_rec_unlock();
  switch (nc_tp0) {
    case 0:
      r = cmmod_post_msg(g->msg_lowpower, nullptr, 0);
      break;
    case 1:
      r = cmmod_post_msg(g->msg_smt_cfg, nullptr, 0);
      break;
    case 2:
      r = cmmod_post_msg(g->msg_ap_cfg, nullptr, 0);
      break;
    default:
      // An md above 2 posts nothing, and r keeps the 0 of the last timer creation.
      if (md0 == 0)
        r = cmmod_post_msg(g->msg_net_conn, nullptr, 0);
      else if (md0 == 1)
        r = cmmod_post_msg(g->msg_smt_cfg, nullptr, 0);
      else if (md0 == 2)
        r = cmmod_post_msg(g->msg_ap_cfg, nullptr, 0);
  }
  if (r != 0) {
    undo_registration(g);
    return r;
  }
  // Works out again, from the copies, the nc_tp written above, because the posted step may have
  // changed gw_wsm by now.
  const uint8_t nc_tp1 = (nc_tp0 >= 3 && (md0 == 1 || md0 == 2)) ? md0 : nc_tp0;
  if (md0 == 0 && nc_tp1 != 1 && nc_tp1 != 2) return 0;
  // Reached when a configuration step was chosen or md is set. With nc_tp 1, md 0 and wf_cfg_mode
  // 1 both timers start; with wf_cfg_mode 0 neither does.
  if (g->wf_cfg_mode == 1 || g->wf_cfg_mode == 2) {
    cmmod_start_tm_msg(g->tmm_short, 10000, 0);
    cmmod_start_tm_msg(g->tmm_long, 180000, 0);
  }
  return 0;
}

int gw_cntl_init(const GW_INIT_CFG_S* cfg, const char* product_key, const char* sw_ver,
                 const char* dev_sw_ver, uint8_t tp, const GW_ATTACH_ATTR_T* attr,
                 uint32_t attr_num) {
  if (!cfg || !product_key || !sw_ver) {
    PR_ERR("Invalid Param. gw init fails");
    return -2;
  }
  if (cfg->abi < 2 && tp > 1) return -2;
  if (!uni_is_valid_version(sw_ver)) {
    PR_ERR("sw_ver:%s", sw_ver);
    return -2;
  }
  if (dev_sw_ver && !uni_is_valid_version(dev_sw_ver)) {
    PR_ERR("dev_sw_ver:%s", dev_sw_ver);
    return -2;
  }
  GW_CNTL_S* g = get_gw_cntl();
  // A repeated call after success changes nothing and returns 0, though its arguments have been
  // checked by then.
  if (g->inited) return 0;
  gw_cntl_rec_lock();
  zero_record(g);
  g->ap_sta_cfg = cfg->ap_sta_cfg;
  g->wf_cfg_mode = cfg->wf_cfg_mode;
  g->unact_nc_mode = cfg->unact_nc_mode;
  gw_cntl_rec_unlock();
  if (cfg->abi != 0) {
    // A null attr is accepted with a count of 0. These returns need no clean-up because the map is
    // created further down.
    if (attr_num > kMaxAttr || (attr_num && !attr)) {
      PR_ERR("attr_num[%u] out of limit,limit is %u", attr_num, kMaxAttr);
      return -2;
    }
    for (uint32_t i = 0; i < attr_num; ++i)
      if (!uni_is_valid_version(attr[i].ver)) {
        PR_ERR("invalid version format[%u]:%s", i, attr[i].ver);
        return -2;
      }
  }
  // Read after zero_record, which would otherwise wipe the flag.
  g->fk_flag = gw_pending_fk_flag();
  g->dev_map = hash_map_create(5, nullptr, nullptr);
  if (!g->dev_map) {
    PR_ERR("malloc hashmap error");
    return -3;
  }
  InitIn in{cfg, product_key, sw_ver, dev_sw_ver, tp, attr, attr_num};
  // Frees the map and leaves inited at 0, so init can be called again. Registrations are not its
  // concern: gw_cntl_success_proc has undone them.
  auto error_exit = [g](int code) {
    PR_ERR("ERR_EXIT is Jumped!!!!");
    hash_map_destroy(g->dev_map);
    g->dev_map = nullptr;
    return code;
  };

  int r = wd_gw_base_if_read(&g->gw_base);
  if (r != 0) {
    PR_ERR("wd_gw_base_if_read fail %d", -936);
    return error_exit(-936);
  }
  // Both uuid and key are required. ext_stat keeps the reason after init has failed.
  if (!g->gw_base.uuid[0] || !g->gw_base.auth_key[0]) {
    PR_ERR("uuid authkey invalid");
    g->ext_stat = EXT_STAT_NO_IDENTITY;
    return error_exit(-936);
  }
  vexo_tls_set_dev_str(g->gw_base.uuid, g->gw_base.auth_key);
  PR_DEBUG("serial_no:%s", "(null)");
  const char* cc = g->gw_base.country_code;
  // The comparison is case-sensitive: "EU" is passed on, while "eu" or an empty code falls back to
  // "CN". The stored code is not changed.
  bool known = !std::strcmp(cc, "CN") || !std::strcmp(cc, "US") || !std::strcmp(cc, "JP") ||
               !std::strcmp(cc, "EU");
  iot_netcfg().wf_set_country_code(known ? cc : "CN");

  // Production test skips the stored records. gw_wsm is still zero from zero_record, so nc_tp is 0
  // and the first step is msg_lowpower.
  if (g->gw_base.prod_test == 1) {
    g->ext_stat = EXT_STAT_PROD_TEST;
  } else {
    g->ext_stat = EXT_STAT_NORMAL;
    // No other thread reads the record before init has succeeded.
    int err = 0;
    int need_reset = load_and_check(g, in, &err);
    // Versions are refreshed on records that passed the check; a reset writes the current versions
    // itself.
    if (need_reset == 0) need_reset = refresh_versions(g, in);
    if (need_reset < 0) return error_exit(err);
    if (need_reset == 1) {
      r = reset_factory(g, in);
      if (r != 0) return error_exit(r);
    }
  }
  {
    // The steps posted below run on "cmmod" at once; they must find the callbacks.
    std::lock_guard<std::mutex> lk(g_pending_mu);
    if (g_has_pending) g->cbs = g_pending_cbs;
  }
  PR_DEBUG("enter success_proc");
  r = gw_cntl_success_proc();
  if (r != 0) return error_exit(r);
  // Set last, so a failed attempt does not block the next one.
  g->inited = 1;
  return 0;
}

void gw_cntl_reset_for_restart(void) {
  GW_CNTL_S* g = get_gw_cntl();
  undo_registration(g);
  if (g->nc_log_seq) release_log_seq(g->nc_log_seq);
  g->nc_log_seq = nullptr;
  // Held to the end of the function, so the list, the map and inited change under one lock.
  std::lock_guard<std::mutex> lk(g->dev_lock);
  while (g->dev_list) {
    DEV_CNTL_S* d = g->dev_list;
    g->dev_list = d->next;
    // The data points are freed here just when attach_dp is set. d->next was read above, before
    // the node goes.
    if (d->attach_dp) dp_schema_free(d->dp, d->dp_num);
    std::free(d);
  }
  if (g->dev_map) {
    hash_map_clear(g->dev_map);
    hash_map_destroy(g->dev_map);
    g->dev_map = nullptr;
  }
  g->inited = 0;
}

// Before the timers exist this returns -1, but sync stays set in the record. The upload itself is
// left to the handler of tm_if_sync.
int gw_set_versions_sync(void) {
  GW_CNTL_S* g = get_gw_cntl();
  gw_cntl_rec_lock();
  g->gw_if.sync = 1;
  gw_cntl_rec_unlock();
  return g->tm_if_sync ? cmmod_start_tm_msg(g->tm_if_sync, 1000, 0) : -1;
}
