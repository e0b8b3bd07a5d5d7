// LAN control start and stop, the senders (replies, reports, signaling) and the client counts.
#include "netcfg/lan/lan_control.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/port/cmmod.h"
#include "cloud/records/dp_types.h"
#include "cloud/records/gw_view.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/keys/netcfg_keys.h"
#include "netcfg/lan/lan_internal.h"

namespace netcfg {
namespace {

constexpr uint32_t kDiscoveryMs = 5000;
constexpr auto kStopWait = std::chrono::seconds(5);

// Held through a whole start or stop, the wait for the thread included, and taken before g_mu,
// which is held only for moments.
std::mutex g_start_mu;  // one start or stop at a time
std::mutex g_mu;        // guards g_ctx and g_ipc_cb
std::shared_ptr<LanCtx> g_ctx;
LAN_IPC_FRM_CB g_ipc_cb = nullptr;
std::atomic<bool> g_replay_check{false};

// The peer a signaling text is addressed to: its "header"."to".
std::string signaling_target(const char* data, int len) {
  // Text that does not parse gives a null root, which the cJSON lookups pass on as null, so bad
  // JSON and a missing "to" both end as an empty id. The id is copied before the tree that owns it
  // is deleted.
  cJSON* root = cJSON_ParseWithLength(data, static_cast<size_t>(len));
  const cJSON* to = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), "to");
  std::string id = cJSON_IsString(to) ? to->valuestring : "";
  cJSON_Delete(root);
  return id;
}

void close_pipe(LanCtx& c) {
  if (c.wake_rd >= 0) ::close(c.wake_rd);
  if (c.wake_wr >= 0) ::close(c.wake_wr);
  c.wake_rd = c.wake_wr = -1;
}

// The "cmmod" handler of a posted data-point report.
void lan_dp_report_cb(MESSAGE_S* msg) {
  auto* rfc = msg ? static_cast<RFC_DATA_S*>(msg->data) : nullptr;
  if (!rfc) return;
  std::shared_ptr<LanCtx> c = lan_ctx();
  // The last client may have left between the post and this call. The handler owns the report's
  // reference by now and gives it back here as well as after packing.
  if (!c || __get_lpc_socket_num() == 0) {
    PR_DEBUG("no socket connect. return");
    put_rfc_data(rfc);
    return;
  }
  auto* m = static_cast<SF_MSG_DATA_S*>(rfc->data);
  uint8_t* packed = nullptr;
  uint32_t packed_len = 0;
  const int r = pack_data_with_cmd(PACK_SRC_LAN, m->data, 0, m->serial, &packed, &packed_len);
  put_rfc_data(rfc);
  if (r != 0) {
    PR_ERR("pack_data_with_cmd error:%d", r);
    return;
  }
  PR_DEBUG("Prepare To Send Lan: %u bytes", packed_len);
  lan_data_report_cb(FRM_STAT_REPORT, 0, packed, packed_len);
  Free(packed);
}

// Undoes a partly made start (or a whole one): the thread is asked to end and awaited, unless
// this is that thread.
void teardown(const std::shared_ptr<LanCtx>& c) {
  // The message handler and the timer go first, before the thread is asked to end; the discovery
  // socket, which the tick opens, is closed last. A start that failed halfway skips the steps it
  // never reached.
  if (c->msg_reg) cmmod_unreg_own_msgcb(c->msg_id, lan_dp_report_cb);
  c->msg_reg = false;
  if (c->timer) sys_delete_timer(c->timer);
  c->timer = 0;
  if (c->thread) {
    int32_t self = 0;
    IsThrdSelf(c->thread, &self);
    // The flag is set before the byte is written: a thread woken by the byte must already find the
    // stop.
    c->stop = true;
    if (c->wake_wr >= 0) {
      const char b = 1;
      // A full pipe makes the write fail, but the bytes in it already keep the read end readable,
      // so the wake-up is not lost.
      if (::write(c->wake_wr, &b, 1) < 0) {
      }
    }
    // Told to end only once its function has seen the stop: a deletion asked for before the
    // function runs would skip it, and with it the sockets' close.
    if (!self) {
      // done is tested under done_mu, so a thread that finished before this wait is noticed at
      // once.
      std::unique_lock<std::mutex> l(c->done_mu);
      if (!c->done_cv.wait_for(l, kStopWait, [&] { return c->done; }))
        PR_ERR("lan thread did not end in time");
    }
    DeleteThrdHandle(c->thread);
    c->thread = nullptr;
  }
  lan_discovery_close(*c);
}

// "wechat_task": the AirKiss LAN receiver in place of the TCP server.
void lan_wechat_task(void* p) {
  // arg is declared first and so destroyed last: its share of the context outlives the lock on
  // done_mu below, even if the stop has already dropped its own.
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
  LanCtx& c = *arg->ctx;
  ak_lan_rev_active_task(&c.stop, c.wake_rd);
  std::lock_guard<std::mutex> g(c.done_mu);
  c.done = true;
  c.done_cv.notify_all();
}

}  // namespace

LanCtx::~LanCtx() {
  close_pipe(*this);
}

std::shared_ptr<LanCtx> lan_ctx() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_ctx;
}

void lan_current_key(const LanCtx& c, uint8_t key[16], bool* activated) {
  const GW_VIEW_S v = gw_view_get();
  // The device's own key counts only in state 2 and with at least 16 characters, of which the
  // first 16 are used; otherwise the default key applies. activated looks at the state alone:
  // state 2 with a 10-character key gives true together with the default key.
  const bool on = v.wsm_stat == 2 && std::strlen(v.local_key) >= 16;
  std::memcpy(key, on ? reinterpret_cast<const uint8_t*>(v.local_key) : c.default_key, 16);
  if (activated) *activated = v.wsm_stat == 2;
}

int lan_send_frame_locked(LanCtx& c, LanClient& cl, uint32_t fr_num, uint32_t fr_type,
                          uint32_t ret_code, const void* data, uint32_t len, bool encrypt) {
  // The caller holds c.mu, which guards the client list and the fault flags. A client already
  // marked faulty is refused before anything is encrypted or allocated.
  if (cl.fault) {
    PR_ERR("the socket %d is fault", cl.fd);
    return kLanFaultyClient;
  }
  uint8_t* cipher = nullptr;
  uint32_t n = len;
  const void* payload = data;
  if (len && encrypt) {
    uint8_t key[16];
    lan_current_key(c, key, nullptr);
    const int r = encrpt_lan_msg(static_cast<const uint8_t*>(data), len, &cipher, &n, key);
    if (r != 0) return r;
    payload = cipher;
  }
  int total = 0;
  uint8_t* f = __mlp_gw_send_da(fr_num, fr_type, ret_code, payload, n, &total);
  Free(cipher);
  if (!f) {
    PR_ERR("Create Send Buf Fails");
    return -1;
  }
  // Client sockets do not block: a phone that does not read is marked faulty, never waited on.
  const ssize_t s = ::send(cl.fd, f, static_cast<size_t>(total), MSG_NOSIGNAL | MSG_DONTWAIT);
  Free(f);
  // A short send is as final as an error: if 60 of 100 bytes went out, the next frame would land
  // in the middle of this one and the phone would lose the frame borders. The flag makes later
  // sends to this client return at once.
  if (s != total) {
    cl.fault = 1;
    PR_ERR("ret:%zd send_len:%d errno:%d", s, total, errno);
    return kLanSendFailed;
  }
  return 0;
}

// Takes c.mu itself, so a caller that holds it must use lan_send_frame_locked instead. Descriptor
// numbers are reused after a close; gen tells the connection meant from a later one with the same
// fd, and 0 accepts whichever has it now.
int lan_send_frame(LanCtx& c, int fd, uint64_t gen, uint32_t fr_num, uint32_t fr_type,
                   uint32_t ret_code, const void* data, uint32_t len, bool encrypt) {
  std::lock_guard<std::mutex> g(c.mu);
  for (int i = 0; i < c.count; ++i) {
    LanClient& cl = c.clients[i];
    if (cl.fd == fd && (gen == 0 || cl.gen == gen))
      return lan_send_frame_locked(c, cl, fr_num, fr_type, ret_code, data, len, encrypt);
  }
  PR_ERR("no fd find %d, set falut", fd);
  PR_ERR("the socket %d is fault", fd);
  return kLanFaultyClient;
}

uint16_t lan_pro_cntl_port() {
  std::shared_ptr<LanCtx> c = lan_ctx();
  return c ? c->bound_port.load() : 0;
}

void lan_set_replay_check(bool on) {
  g_replay_check = on;
}

// The environment is read at each call while the flag is off, and only the exact text "1" counts.
// lan_set_replay_check(false) therefore does not override the variable.
bool lan_replay_check_on() {
  if (g_replay_check) return true;
  const char* e = std::getenv("GW_LAN_REPLAY_CHECK");
  return e && std::strcmp(e, "1") == 0;
}

LAN_IPC_FRM_CB lan_ipc_cb() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_ipc_cb;
}

}  // namespace netcfg

using namespace netcfg;

// The context is published in g_ctx only after every step has worked. Until then the thread has it
// through its argument, and a timer tick finds no context and does nothing.
int lan_pro_cntl_init(int mode) {
  std::lock_guard<std::mutex> start(g_start_mu);
  if (lan_ctx()) {
    PR_NOTICE("lan is inited before");
    return 0;
  }
  auto c = std::make_shared<LanCtx>();
  c->mode = mode;
  lan_key_default(c->default_key);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
    PR_ERR("create mutex fails");
    return -1;
  }
  c->wake_rd = pipefd[0];
  c->wake_wr = pipefd[1];

  THRD_PARAM_S p{};
  p.stackDepth = 2048;
  p.priority = 3;
  auto* arg = new ThreadArg{c};
  int r;
  if (mode == 1) {
    PR_NOTICE("Wechat Mode, start WeChat thread to listen Lan");
    p.thrdname = "wechat_task";
    r = CreateAndStart(&c->thread, nullptr, nullptr, lan_wechat_task, arg, &p);
  } else {
    PR_NOTICE("VEXO Mode, start VEXO thread to listen Lan");
    p.thrdname = "lpc_task";
    r = CreateAndStart(&c->thread, nullptr, nullptr, lan_server_task, arg, &p);
  }
  if (r != 0) {
    // No thread took arg over, so it is deleted here; only the pipe is left to undo.
    PR_ERR("start thread fails %d", r);
    delete arg;
    close_pipe(*c);
    return r;
  }
  if ((r = sys_add_timer(lan_dev_tm_cb, nullptr, &c->timer)) != 0 ||
      (r = sys_start_timer(c->timer, kDiscoveryMs, TIMER_CYCLE)) != 0) {
    PR_ERR("discovery timer error:%d", r);
  } else if ((r = cmmod_get_free_msgid(&c->msg_id)) != 0) {
    PR_ERR("cmmod register error:%d", r);
  } else if ((r = cmmod_reg_msgcb(c->msg_id, lan_dp_report_cb)) != 0) {
    PR_ERR("cmmod register error:%d", r);
    cmmod_unreg_own_msgcb(c->msg_id, lan_dp_report_cb);  // the id taken goes back
  } else {
    c->msg_reg = true;
    std::lock_guard<std::mutex> g(g_mu);
    g_ctx = c;
    PR_DEBUG("cmmod register finish %d", 1);
    return 0;
  }
  teardown(c);
  close_pipe(*c);
  return r;
}

int lan_pro_cntl_exit(void) {
  std::lock_guard<std::mutex> start(g_start_mu);
  std::shared_ptr<LanCtx> c;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Taken out of g_ctx before the teardown, so new callers see LAN control as not started. g_mu
    // is released before the wait, as work still running may call lan_ctx().
    c.swap(g_ctx);
  }
  if (!c) {
    PR_ERR("lan_pro_cntl is null");
    return 0;
  }
  teardown(c);
  return 0;
}

int lan_get_valid_socket_num(void) {
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mu);
  int n = 0;
  // Faulty clients do not count towards the limit at which the discovery broadcast pauses: with 3
  // clients, one of them faulty, this gives 2 and __get_lpc_socket_num gives 3.
  for (int i = 0; i < c->count; ++i)
    if (!c->clients[i].fault) ++n;
  return n;
}

int __get_lpc_socket_num(void) {
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mu);
  return c->count;
}

int lan_dp_sata_report(RFC_DATA_S* report, int len) {
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c || !report || __get_lpc_socket_num() == 0) {
    PR_DEBUG("lan socket num is 0. skip send");
    return kLanNoClient;
  }
  PR_DEBUG("Post Msg To Send Data BY Lan");
  return cmmod_post_msg(c->msg_id, report, static_cast<uint32_t>(len));
}

int lan_data_report_cb(int fr_type, uint32_t ret_code, const void* data, uint32_t len) {
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c) return kLanNoClient;
  std::lock_guard<std::mutex> g(c->mu);
  if (c->count == 0) {
    PR_DEBUG("lan no client");
    return kLanNoClient;
  }
  // One client's failure neither stops the loop nor shows in the result. c->mu is held throughout,
  // which works because the sends do not block.
  for (int i = 0; i < c->count; ++i) {
    const int r = lan_send_frame_locked(*c, c->clients[i], 0, static_cast<uint32_t>(fr_type),
                                        ret_code, data, len, false);
    if (r != 0) PR_ERR("__mlp_gw_tcp_send op_ret:%d", r);
  }
  return 0;
}

int lan_ipc_frm_register_cb(LAN_IPC_FRM_CB cb) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_ipc_cb) {
    PR_NOTICE("IPC frm cb is inited before");
    return 0;
  }
  g_ipc_cb = cb;
  return 0;
}

int lan_ipc_frm_unregister_cb(void) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_ipc_cb) PR_NOTICE("lan_ipc_frm_cb is uninit before");
  g_ipc_cb = nullptr;
  return 0;
}

int lan_ipc_tcp_send(const char* data, int len) {
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c || !data || len <= 0) return 0;
  // Only the phone that the text is addressed to: the connection its own signaling came on.
  const std::string to = signaling_target(data, len);
  int sent = 0;
  {
    std::lock_guard<std::mutex> g(c->mu);
    for (int i = 0; i < c->count; ++i) {
      LanClient& cl = c->clients[i];
      // One connection can speak for several peers, and a peer may be listed on several
      // connections; each match gets its own encrypted frame. An empty id matches nobody.
      if (cl.fault || to.empty()) continue;
      bool theirs = false;
      for (const std::string& id : cl.phones) theirs = theirs || id == to;
      if (!theirs) continue;
      const int r = lan_send_frame_locked(*c, cl, 0, FRM_IPC_FRAME, 0, data,
                                          static_cast<uint32_t>(len), true);
      if (r != 0) PR_ERR("__mlp_gw_tcp_send op_ret:%d", r);
      ++sent;
    }
  }
  if (!sent) PR_NOTICE("LAN signaling for a peer no LAN client speaks for: not sent");
  PR_DEBUG("LAN p2p CMD SEND over");
  return 0;
}

int __mlp_gw_tcp_send(int fd, uint32_t fr_num, uint32_t fr_type, uint32_t ret_code,
                      const void* data, uint32_t len, int encrypt) {
  std::shared_ptr<LanCtx> c = lan_ctx();
  if (!c) return kLanFaultyClient;
  return lan_send_frame(*c, fd, 0, fr_num, fr_type, ret_code, data, len, encrypt != 0);
}
