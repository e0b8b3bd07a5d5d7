// The listener: every new session is handed to the WebRTC bridge or logged in, given a free slot
// and its two threads.
#include <sys/prctl.h>
#include <cstdio>
#include <cstring>

#include "base/log/log.h"
#include "p2p/transfer/transfer_auth.h"
#include "p2p/transfer/transfer_internal.h"
#include "p2p/transfer/transfer_log_seq.h"
#include "p2p/webrtc/webrtc_bridge.h"
#include "platform/thread_start.h"

namespace gw::p2p {
namespace {

constexpr int kLoginReads = 100;
constexpr uint32_t kListenRetryMs = 1000, kFullPauseMs = 3000;
// A listen fails at once (the library not up, or stopping): one still waiting this long after
// it was called takes offers.
constexpr uint64_t kListenSettleMs = 250;

// Reads the 104-byte login from channel 0: 0, or -1 (closed, timed out).
int read_login(int handle, P2P_USER_INFO_S* info) {
  uint8_t rec[P2P_USER_INFO_LEN];
  uint32_t held = 0;
  for (int call = 0; call < kLoginReads && held < sizeof rec; ++call) {
    uint32_t got = static_cast<uint32_t>(sizeof rec) - held;
    const int rc = transfer_rtc().recv(handle, kChCmd, rec + held, &got, 100);
    if (rc == -12 || rc == -13 || rc == -14 || rc == -11) {
      PR_WARN("session[%d] was close by client ret[%d]", handle, rc);
      return -1;
    }
    if (rc >= 0) held += got;
  }
  if (held < sizeof rec) {
    PR_WARN("get userinfo timeout session[%d]", handle);
    return -1;
  }
  p2p_user_info_decode(rec, sizeof rec, info);
  if (info->magic != P2P_MAGIC)
    PR_WARN("session[%d] read data error mark[0x%x]", handle, info->magic);
  return 0;
}

void refuse_login(int handle) {
  TransferModule& m = mod();
  PR_ERR("check userinfo error");
  transfer_rtc().close(handle, kCloseAuth);
  PR_INFO("Close session[%d] \n", handle);
  p2p_seq_num(kSeqLoginRefused, handle, true);
  if (m.reReported) return;
  // Perhaps the cloud never learnt the password: tell it again until a client passes.
  PR_INFO("resend p2p passwd to service");
  if (vexo_ipc_p2p_update_pw(m.login.passwd) == 0) m.reReported = 1;
}

void admit(int handle) {
  TransferModule& m = mod();
  P2P_SESSION_S* s = nullptr;
  for (uint32_t i = 0; i < m.maxClients && !s; ++i)
    if (m.sessions[i].status == kStatusFree) s = &m.sessions[i];
  if (!s) {
    PR_ERR("no value able session please check process\n");
    transfer_rtc().close(handle, kCloseFull);
    p2p_seq_num(kSeqTableFull, handle, true);
    sleep_ms(kFullPauseMs);
    return;
  }
  // The slot's last command thread has cleared it; let it finish before the slot is reused.
  if (s->cmdThread.joinable()) s->cmdThread.join();
  std::lock_guard<std::mutex> g(s->mutex);
  s->handle = handle;
  s->isRtc = 1;
  s->sendRun = kRun;
  if (plat::thread_start(&s->sendThread, "p2p_video", session_send_proc, s) != 0) {
    PR_ERR("create p2p video send task failed session[%d]idx[%u]", handle, s->index);
    s->sendRun = 0;
    s->handle = -1;
    transfer_rtc().close(handle, kCloseThread);
    p2p_seq_num(kSeqSenderFailed, handle, true);
    return;
  }
  s->cmdRun = kRun;
  if (plat::thread_start(&s->cmdThread, "p2p_cmd", session_cmd_proc, s) != 0) {
    PR_ERR("session[%d] proc_task start failed", handle);
    s->sendRun = kStop;
    s->sendThread.join();
    s->cmdRun = 0;
    s->handle = -1;
    transfer_rtc().close(handle, kCloseThread);
    p2p_seq_num(kSeqCmdFailed, handle, true);
    return;
  }
  // Connected before counted: whoever sees the count can use the slot.
  s->status = kStatusConnected;
  const int online = ++m.online;
  PR_INFO("create p2p sessions. cur online session num = %d", online);
}

}  // namespace

void listen_proc() {
  prctl(PR_SET_NAME, "p2p_mqtt");
  TransferModule& m = mod();
  while (m.listenRun == kRun) {
    printf("mqtt p2p LISTEN session........\n");
    p2p_seq_text(kSeqListen, "v3 listen");
    if (m.listeningFrom.load() == 0) m.listeningFrom = now_ms() + kListenSettleMs;
    const int handle = transfer_rtc().listen();
    if (m.listenRun != kRun) {
      if (handle >= 0) transfer_rtc().close(handle, kCloseQuit);
      break;
    }
    if (handle < 0) {
      m.listeningFrom = 0;
      PR_WARN("listen failed session[%d] \n", handle);
      sleep_ms(kListenRetryMs);
      continue;
    }
    // A session came through: the library takes offers, however short the wait was.
    const uint64_t now = now_ms();
    if (m.listeningFrom.load() > now) m.listeningFrom = now;
    vexo_p2p_rtc_session_info_t info;
    memset(&info, 0, sizeof info);
    transfer_rtc().get_session_info(handle, &info);
    if (info.webrtc) {
      if (vexo_ipc_webrtc_create_session(handle, info.session_id) < 0) {
        transfer_rtc().close(handle, kCloseBridge);
      } else {
        TRANS_EVENT_CLIENT_KIND_S a{WEBRTC_CLIENT, WEBRTC_KIND};
        give_event(TRANS_LIVE_VIDEO_START, &a);
      }
      continue;
    }
    if (m.secret) {
      PR_INFO("cur in secret mode exit");
      transfer_rtc().close(handle, kCloseSecret);
      continue;
    }
    P2P_USER_INFO_S user;
    if (read_login(handle, &user) != 0 || p2p_login_check(&user, &m.login) != 0) {
      PR_WARN("auth failed");
      refuse_login(handle);
      continue;
    }
    PR_INFO("auth success");
    m.reReported = 1;
    admit(handle);
  }
  m.listeningFrom = 0;
}

}  // namespace gw::p2p
