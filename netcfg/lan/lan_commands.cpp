// The commands a phone sends on TCP 6668, dispatched by fr_type, and their replies.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/time/service_time.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/dp/dp_internal.h"
#include "cloud/gw/activation.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/records/dev_table.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "core/door/door_threads.h"
#include "netcfg/lan/lan_internal.h"
#include "platform/byte_order.h"

namespace netcfg {
namespace {

constexpr uint32_t kReplayWindowSecs = 600;
constexpr size_t kPhonesPerClient = 4;
constexpr int kFormatError = -803;

struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// One request: the client it came from, its frame and its decrypted text (not for 7 and 13).
struct Req {
  LanCtx& c;
  int fd;
  uint64_t gen;
  const LAN_FRAME_S& f;
  std::string text;
};

void reply(Req& r, uint32_t ret, const std::string& payload) {
  const int e = lan_send_frame(r.c, r.fd, r.gen, r.f.fr_num, r.f.fr_type, ret, payload.data(),
                               static_cast<uint32_t>(payload.size()), true);
  if (e != 0) PR_ERR("__mlp_gw_tcp_send op_ret:%d", e);
}
void reply_ok(Req& r, const std::string& payload = "") {
  reply(r, 0, payload);
}
// Error texts go without their terminating NUL, encrypted like any payload.
void reply_err(Req& r, const char* text) {
  reply(r, 1, text);
}

Json parse_json(const std::string& text) {
  return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

const char* str_member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItem(o, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// A provisioning the pending reset would wipe is refused, for the phone to wait and send it again:
// true when it was (and answered so).
bool refused_for_reset(Req& r, int pending, const char* what) {
  if (pending == RESET_NONE) return false;
  PR_NOTICE("%s refused: %s", what, pending == RESET_BEGUN ? "resetting" : "key held");
  reply_err(r, pending == RESET_BEGUN ? "device is resetting" : "device key is held");
  return true;
}

void format_error(Req& r, int op_ret) {
  PR_ERR("op_ret:%d frame_type:%u cjson format data error", op_ret, r.f.fr_type);
  reply_err(r, "data format error");
}

// Replay check (a setting): the envelope's sequence rises on each connection and its "t" lies
// within ten minutes of the service time.
bool fresh(Req& r, const cJSON* cmd) {
  if (!lan_replay_check_on()) return true;
  const uint32_t seq = plat::get_be32(r.f.data + 7);
  const cJSON* t = cJSON_GetObjectItem(cmd, "t");
  const int64_t now = uni_get_posix_time();
  if (!cJSON_IsNumber(t) || std::llabs(static_cast<int64_t>(t->valuedouble) - now) >
                                static_cast<int64_t>(kReplayWindowSecs)) {
    PR_ERR("lan cmd time out of window");
    return false;
  }
  std::lock_guard<std::mutex> g(r.c.mu);
  for (int i = 0; i < r.c.count; ++i) {
    LanClient& cl = r.c.clients[i];
    if (cl.gen != r.gen) continue;
    if (cl.seq_seen && seq <= cl.last_seq) {
      PR_ERR("lan cmd seq %u not above %u", seq, cl.last_seq);
      return false;
    }
    cl.seq_seen = true;
    cl.last_seq = seq;
  }
  return true;
}

// 7, 13: a data-point command in the LAN envelope, only once the device is activated (before,
// the local key is unset or stale and would let anyone on the LAN open the door).
void cmd_control(Req& r) {
  PR_DEBUG("Rev TP CMD %u", r.f.fr_type);
  if (gw_view_get().wsm_stat != 2) {
    PR_ERR("Rev TP CMD before activation. Cannot handle");
    PR_ERR("recv cmd and process error");
    reply_err(r, "device not activated");
    return;
  }
  const int ext = get_gw_ext_stat();
  if (ext == EXT_STAT_UPGRADING) {
    PR_ERR("gw is upgrade %d.Cannot handle", ext);
    PR_ERR("recv cmd and process error");
    reply_err(r, "device is upgrading...");
    return;
  }
  char* plain = nullptr;
  const int e = parse_data_with_cmd(PACK_SRC_LAN, r.f.data, r.f.data_len, &plain);
  if (e != 0) {
    PR_ERR("Cmd Parse Fails %d.Cannot handle", e);
    PR_ERR("recv cmd and process error");
    reply_err(r, "parse data error");
    return;
  }
  const std::string text = plain;
  Free(plain);
  Json root = parse_json(text);
  if (!root || !cJSON_IsObject(root.get())) {
    PR_ERR("Not Json Cmd Parse Fails");
    PR_ERR("recv cmd and process error");
    reply_err(r, "data format error");
    return;
  }
  if (!cJSON_GetObjectItem(root.get(), "dps")) {
    PR_ERR("Json Cmd Lack devId or dps");
    PR_ERR("recv cmd and process error");
    reply_err(r, "data format error");
    return;
  }
  if (!fresh(r, root.get())) {
    PR_ERR("recv cmd and process error");
    reply_err(r, "parse data error");
    return;
  }
  PR_DEBUG("Rev TP CMD. Send to User");
  SF_GW_DEV_CMD_S cmd{DP_CMD_LAN, root.get()};
  const int s = send_gw_dev_cmd(&cmd);
  if (s != 0) {
    PR_ERR("send_gw_dev_cmd error:%d", s);
    return;  // the engine did not take the JSON: it goes with root
  }
  root.release();  // the engine's now
  reply_ok(r);
}

// 10, 16: every reportable value of the gateway (or of "cid").
void cmd_query(Req& r) {
  PR_DEBUG("Rev Query Cmd");
  Json root = parse_json(r.text);
  if (!root) {
    PR_ERR("Json Parse Fails");
    reply_err(r, "data format error");
    return;
  }
  const char* cid = str_member(root.get(), "cid");
  DEV_CNTL_S* dev = cid ? get_dev_cntl(cid) : get_gw_dev_cntl();
  if (!dev) {
    PR_ERR("devId Not Find");
    reply_err(r, "devid not found");
    return;
  }
  char* values = __sf_pack_local_obj_data(dev, 0xFFFFFFFFu, 1, nullptr, 1);
  if (!values) {
    PR_NOTICE("nothing to report app query");
    reply_err(r, "json obj data unvalid");
    return;
  }
  PR_DEBUG("Send Query To App:%s", values);
  const std::string payload = values;
  std::free(values);
  reply_ok(r, payload);
}

// 12: the binding token (unauthenticated before activation: the default LAN key is public).
void cmd_bind(Req& r) {
  Json root = parse_json(r.text);
  if (!root) {
    PR_ERR("Json Parse Fails");
    reply_err(r, "data format error");
    return;
  }
  const char* token = str_member(root.get(), "token");
  if (!token) return format_error(r, kFormatError);
  // A reset under way, or one the held key may start, would wipe the binding: the phone waits.
  int e = 0;
  const int pending = RunUnlessResetPending([token] { return gw_user_token_bind(token); }, &e);
  if (refused_for_reset(r, pending, "token bind")) return;
  if (e != 0) {
    PR_ERR("op_ret:%d frame_type:%u cjson format data error", e, r.f.fr_type);
    reply_err(r, "inner process failed");
    return;
  }
  reply_ok(r);
}

// 14: permit join, through the gateway's callback when one is set (never in this device).
void cmd_permit(Req& r) {
  Json root = parse_json(r.text);
  if (!root) {
    PR_ERR("Json Parse Fails");
    reply_err(r, "data format error");
    return;
  }
  const cJSON* type = cJSON_GetObjectItem(root.get(), "type");
  const cJSON* time = cJSON_GetObjectItem(root.get(), "time");
  if (!cJSON_IsNumber(type) || !cJSON_IsNumber(time)) return format_error(r, kFormatError);
  GW_PERMIT_ADD_DEV_CB cb = get_gw_cntl()->gw_cbs.gw_add_dev_cb;
  if (cb) {
    const uint32_t t = static_cast<uint32_t>(time->valuedouble);
    if (cb(static_cast<uint8_t>((type->valueint + 2) & 0xFF), t != 0, t) != 1) {
      reply_err(r, "permit join set error");
      return;
    }
  }
  reply_ok(r);
}

// 15: new router credentials (only an activated device takes them).
void cmd_router(Req& r) {
  Json root = parse_json(r.text);
  if (!root) {
    PR_ERR("Json Parse Fails");
    reply_err(r, "data format error");
    return;
  }
  const char* ssid = str_member(root.get(), "ssid");
  if (!ssid) return format_error(r, kFormatError);
  const char* passwd = str_member(root.get(), "passwd");
  // The reset would wipe the new router as it wipes a binding.
  int e = 0;
  const int pending =
      RunUnlessResetPending([ssid, passwd] { return gw_modify_wifi_cfg(ssid, passwd); }, &e);
  if (refused_for_reset(r, pending, "router change")) return;
  if (e != 0) {
    PR_ERR("op_ret:%d frame_type:%u cjson format data error", e, r.f.fr_type);
    reply_err(r, "inner process failed");
    return;
  }
  reply_ok(r);
}

// 18: the listed data points; their values go out later as reports.
void cmd_query_dp(Req& r) {
  Json root = parse_json(r.text);
  if (!root) {
    PR_ERR("Json Parse Fails");
    reply_err(r, "data format error");
    return;
  }
  PR_DEBUG("Rev Query Dp Data:%s", r.text.c_str());
  const int e = sf_respone_obj_dp_query(cJSON_GetObjectItem(root.get(), "cid"),
                                        cJSON_GetObjectItem(root.get(), "dpId"));
  if (e != 0) {
    PR_ERR("sf_respone_obj_dp_query error:%d", e);
    PR_ERR("recv query dp error");
    reply_err(r, "query dp failed");
    return;
  }
  reply_ok(r);
}

// Remembers who speaks on this connection, so that answers go back only here.
void note_sender(Req& r) {
  Json root = parse_json(r.text);
  const char* from = str_member(cJSON_GetObjectItem(root.get(), "header"), "from");
  if (!from || !*from) return;
  std::lock_guard<std::mutex> g(r.c.mu);
  for (int i = 0; i < r.c.count; ++i) {
    LanClient& cl = r.c.clients[i];
    if (cl.gen != r.gen) continue;
    for (const std::string& id : cl.phones)
      if (id == from) return;
    if (cl.phones.size() >= kPhonesPerClient) cl.phones.erase(cl.phones.begin());
    cl.phones.emplace_back(from);
  }
}

// 32: signaling for the peer-to-peer side; no reply.
void cmd_ipc(Req& r) {
  LAN_IPC_FRM_CB cb = lan_ipc_cb();
  if (!cb) {
    PR_DEBUG("no IPC frame callback: command 32 dropped");
    return;
  }
  note_sender(r);
  const GW_VIEW_S v = gw_view_get();
  cb(r.fd, v.dev_id, r.text.c_str(), static_cast<int>(r.text.size()));
}

struct Command {
  uint32_t type;
  void (*handle)(Req& r);
};

const Command kCommands[] = {
    {FRM_CMD_CONTROL, cmd_control},  {FRM_CMD_CONTROL_NEW, cmd_control},
    {FRM_QUERY_STAT, cmd_query},     {FRM_QUERY_STAT_NEW, cmd_query},
    {FRM_BIND_TOKEN, cmd_bind},      {FRM_PERMIT_JOIN, cmd_permit},
    {FRM_CHANGE_ROUTER, cmd_router}, {FRM_QUERY_DP, cmd_query_dp},
    {FRM_IPC_FRAME, cmd_ipc},
};

bool in_envelope(uint32_t type) {
  return type == FRM_CMD_CONTROL || type == FRM_CMD_CONTROL_NEW;
}

}  // namespace

void lan_handle_frame(LanCtx& c, int fd, uint64_t gen, const LAN_FRAME_S& f) {
  if (f.fr_type == FRM_HEART_BEAT) {
    const int e = lan_send_frame(c, fd, gen, 0, FRM_HEART_BEAT, 0, nullptr, 0, false);
    if (e != 0) PR_ERR("mlp_gw_tcp_send op_ret:%d", e);
    return;
  }
  PR_DEBUG("Process Data. Num:%u Type:%u Len:%u", f.fr_num, f.fr_type, f.data_len);
  Req r{c, fd, gen, f, {}};
  if (!in_envelope(f.fr_type)) {
    uint8_t key[16];
    lan_current_key(c, key, nullptr);
    char* plain = nullptr;
    const int e = __lan_parse_data(f.data, f.data_len, key, &plain);
    if (e != 0) {
      PR_ERR("Cmd Parse Fails %d.Cannot handle", e);
      reply_err(r, "parse data error");
      return;
    }
    r.text = plain;
    Free(plain);
  }
  for (const Command& cmd : kCommands)
    if (cmd.type == f.fr_type) return cmd.handle(r);
  PR_NOTICE("unsupport frame type:%u", f.fr_type);
}

}  // namespace netcfg
