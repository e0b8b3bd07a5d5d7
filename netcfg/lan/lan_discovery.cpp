// The 5 s LAN tick: the encrypted discovery broadcast to UDP 6667 (or, in AirKiss LAN mode, the
// AirKiss messages), and the discovery-skip flag.
#include <cjson/cJSON.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/socket.h"
#include "cloud/gw/wifi_dev_api.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_ap_cfg.h"
#include "netcfg/lan/lan_control.h"
#include "netcfg/lan/lan_internal.h"
#include "netcfg/lan/lan_settings.h"

namespace netcfg {
namespace {

std::string g_bound_ip;  // the station address the discovery socket is bound to (timer thread)

// {"ip","gwId","active","ablilty","encrypt","productKey","version","token"}, in this order,
// without white space. "ablilty" is what phones look for.
std::string discovery_json(const char* ip) {
  const GW_VIEW_S v = gw_view_get();
  GW_CNTL_S* g = get_gw_cntl();
  // Both values are copied under the lock, so they can be used after it is released. While dev_id
  // is empty, the uuid is announced instead.
  gw_cntl_rec_lock();
  const std::string gw_id = v.dev_id[0] ? v.dev_id : g->gw_base.uuid;
  const std::string pk = g->gw_if.product_key;
  gw_cntl_rec_unlock();
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "ip", ip);
  cJSON_AddStringToObject(o, "gwId", gw_id.c_str());
  // Reduced to two values: a wsm_stat of 1 is announced as 0, one of 3 as 2.
  cJSON_AddNumberToObject(o, "active", v.wsm_stat >= 2 ? 2 : 0);
  cJSON_AddNumberToObject(o, "ablilty", 0);
  cJSON_AddTrueToObject(o, "encrypt");
  cJSON_AddStringToObject(o, "productKey", pk.c_str());
  cJSON_AddStringToObject(o, "version", v.lpv);
  cJSON_AddTrueToObject(o, "token");
  char* text = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

bool open_socket(LanCtx& c, const char* ip) {
  // The socket is kept while the station address stays the same; after a change it is closed and
  // bound anew. udp_fd and g_bound_ip are set only when the socket is ready, so after a failure
  // the next tick starts over.
  if (c.udp_fd >= 0 && g_bound_ip == ip) return true;
  lan_discovery_close(c);
  const int fd = unw_socket_create(PROTOCOL_UDP);
  if (fd < 0 || unw_bind_local_ip(fd, ip) != 0 || unw_set_broadcast(fd) != 0) {
    PR_ERR("create socket err");
    if (fd >= 0) unw_close(fd);
    return false;
  }
  unw_set_cloexec(fd);
  c.udp_fd = fd;
  g_bound_ip = ip;
  PR_DEBUG("Create UDP Socket To Broadcast");
  return true;
}

void udp_dev_discovery(LanCtx& c) {
  // A failure in this function only returns: the timer is cyclic and the next tick tries again 5 s
  // later. With no free place for another client the device stops announcing itself.
  if (lan_get_valid_socket_num() >= LAN_CLIENT_MAX) {
    PR_DEBUG("socket Num Too Many,Cannot Send Udp Broadcast");
    return;
  }
  WF_IP_INFO_S ip{};
  if (gw_get_ip(&ip) != 0 || !ip.ip[0]) return;
  if (!open_socket(c, ip.ip)) return;
  // The token binding sets the flag and every tick clears it just before reading it: it never
  // suppresses a broadcast.
  lan_set_disc_skip(0);
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.disc_skip) return;
  }
  const std::string json = discovery_json(ip.ip);
  uint8_t key[16];
  // The broadcast has its own key; the one from lan_current_key is for frames to connected
  // clients.
  lan_key_discovery(key);
  uint8_t* cipher = nullptr;
  uint32_t n = 0;
  if (encrpt_lan_msg(reinterpret_cast<const uint8_t*>(json.data()),
                     static_cast<uint32_t>(json.size()), &cipher, &n, key) != 0)
    return;
  int total = 0;
  uint8_t* f = __mlp_gw_send_da(0, FRM_LAN_BROADCAST, 0, cipher, n, &total);
  Free(cipher);
  if (!f) {
    PR_ERR("mlp_gw_send_da error");
    return;
  }
  const uint16_t port = lan_disc_port();
  const int r = unw_sendto(c.udp_fd, f, static_cast<uint32_t>(total),
                           unw_str2addr(lan_broadcast_addr().c_str()), port);
  Free(f);
  // Any result other than the full length closes the socket, so the next tick opens a fresh one.
  if (r != total) {
    PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", total, r, errno, port);
    lan_discovery_close(c);
  }
}

void airkiss_lan_discovery() {
  PR_DEBUG("Send airkiss discover");
  uint8_t st = 0;
  const int r = get_wf_gw_nw_status(&st);
  if (r != 0) {
    PR_ERR("get_wf_gw_nw_status error:%d", r);
    return;
  }
  if (st != STAT_AP_STA_CONN && st != STAT_STA_CONN && st != STAT_CLOUD_CONN) {
    PR_DEBUG("the station do't connect ap,status:%d", st);
    return;
  }
  GW_CNTL_S* g = get_gw_cntl();
  // Each tick sends one of two messages: the discovery packet while ak_lan_is_airlink_start()
  // gives 1, otherwise the stored random, which is copied under the record lock and sent after its
  // release.
  if (ak_lan_is_airlink_start() == 1) {
    GW_ACTV_IF_S a{};
    gw_get_actv_copy(&a);
    if (ak_lan_disc_pack_init(a.wx_app_id, a.wx_uuid) != 0) return;
    const int e = ak_lan_disc_pack_send();
    if (e != 0) PR_ERR("ak_lan_disc_pack_send error:%d", e);
    return;
  }
  gw_cntl_rec_lock();
  const int random = g->gw_wsm.random;
  gw_cntl_rec_unlock();
  PR_DEBUG("Send Random %d", random);
  const int e = ak_lan_nwc_fin_inform(random);
  if (e != 0) PR_ERR("ak_lan_nwc_fin_inform error:%d", e);
}

}  // namespace

void lan_discovery_close(LanCtx& c) {
  // Can be called with no socket open. The descriptor and the address are reset together, since
  // open_socket reuses the socket only when both fit.
  if (c.udp_fd >= 0) unw_close(c.udp_fd);
  c.udp_fd = -1;
  g_bound_ip.clear();
}

void lan_dev_tm_cb(TIMER_ID, void*) {
  // This copy keeps the context alive for the whole tick even if a stop runs meanwhile. A tick
  // that comes before the start has published the context does nothing.
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c) return;
  if (c->mode == 1)
    airkiss_lan_discovery();
  else
    udp_dev_discovery(*c);
}

}  // namespace netcfg

int lan_set_disc_skip(int flag) {
  std::shared_ptr<netcfg::LanCtx> c = netcfg::lan_ctx();
  if (!c) return 0;
  // Takes c->mu, so udp_dev_discovery calls this before it locks for its own read.
  std::lock_guard<std::mutex> g(c->mu);
  c->disc_skip = static_cast<uint8_t>(flag);
  return 0;
}
