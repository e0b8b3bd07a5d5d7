// The transfer module's start-up, session table, shut-down, secret mode and the callbacks it
// hands the RTC library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/clock.h"
#include "base/thread/thread.h"
#include "camera/mqtt/camera_protocols.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "cloud/api/cloud_api.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "cloud/mqtt/moto_mqtt.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/sdk/iot_log_attr.h"
#include "p2p/streamer/streamer.h"
#include "p2p/transfer/transfer_aes.h"
#include "p2p/transfer/transfer_internal.h"
#include "p2p/transfer/transfer_log_seq.h"
#include "p2p/webrtc/webrtc_bridge.h"
#include "platform/thread_start.h"

namespace gw::p2p {

extern "C" {
std::atomic<TRANSFER_EVENT_CB> __event_cb{nullptr};
std::atomic<TRANSFER_RECV_AUDIO_CB> __recv_audio_cb{nullptr};
}

namespace {

constexpr uint32_t kActivePolls = 1000;
constexpr uint32_t kActivePollMs = 30;
constexpr uint32_t kSkillWebrtcValue = 51;
constexpr int kAuthTries = 3;
constexpr int kLogTextMax = 5120;
constexpr uint32_t kQuitSettleMs = 500;
constexpr int kLogP2p = 2;  // upload type of the library's connection logs and reports

// Per-channel buffer sizes (send, receive) asked of the RTC library.
constexpr uint32_t kSendBuf[4] = {4096, 132422, 132422, 132422};
constexpr uint32_t kRecvBuf[4] = {4096, 1024, 32768, 1024};

TransferModule g_mod;

// Waits in 30 ms steps until flag reads 0, logging every 100 steps.
void wait_ended(const std::atomic<int>& alive, const char* what) {
  for (uint32_t i = 1; alive.load(); ++i) {
    if (i % 100 == 0) PR_WARN("%s", what);
    sleep_ms(30);
  }
}

void join(std::thread& t) {
  if (t.joinable()) t.join();
}

}  // namespace

TransferModule& mod() {
  return g_mod;
}

bool transfer_listening() {
  const uint64_t from = g_mod.listeningFrom.load();
  return from != 0 && now_ms() >= from && !g_mod.quitting.load();
}

TableUse::TableUse() {
  // Counted before the check: quit refuses first and then waits for the count to fall to 0.
  ++g_mod.users;
  ok_ = g_mod.inited && !g_mod.quitting;
}

TableUse::~TableUse() {
  --g_mod.users;
}

uint64_t now_ms() {
  return gw::base::clock_now_ms();
}

void sleep_ms(uint32_t ms) {
  uni_sleep_ms(ms);
}

int give_event(P2P_TRANS_EVENT_E ev, void* arg) {
  TRANSFER_EVENT_CB cb = __event_cb.load();
  if (!cb) {
    PR_ERR("event call back not init");
    return -1;
  }
  return cb(ev, arg);
}

uint32_t default_live_mode() {
  return g_mod.twoStream ? (g_mod.defLiveMode == 0 ? 2u : 4u) : 4u;
}

int live_channel(uint32_t liveMode) {
  return liveMode == 1 ? 2 : liveMode == 2 ? 1 : 0;
}

void clear_slot(P2P_SESSION_S* s) {
  s->handle = -1;
  s->cmdRun = 0;
  s->status = kStatusFree;
  s->cmd = 0;
  s->pVideoData = nullptr;
  s->videoDataSize = 0;
  s->videoRtp = nullptr;
  s->videoReqId = 0;
  s->audioRtp = nullptr;
  s->audioTmp = nullptr;
  s->audioReqId = 0;
  s->busy = 0;
  s->pbHead = {};
  s->isIFrame = 0;
  s->videoTs = s->videoPts = 0;
  s->vIFrameCnt = 0;
  s->audioTs = s->audioPts = 0;
  s->audioFrameCnt = 0;
  s->dlPieceCnt = 0;
  s->liveMode = default_live_mode();
  s->sendRun = 0;
  s->connInfo[0] = s->connInfo[1] = 0;
  s->isRtc = 0;
  s->dlReqId = 0;
  s->dlBuf = nullptr;
  s->dlSize = 0;
  s->dlHead = {};
}

P2P_SESSION_S* session_of(int client) {
  if (!g_mod.inited || client < 0 || static_cast<uint32_t>(client) >= g_mod.maxClients)
    return nullptr;
  return &g_mod.sessions[client];
}

int pack_resp(P2P_SESSION_S* s, const P2P_CMD_HEAD_S* req, const void* payload, uint32_t len) {
  if (!s || !req || (len && !payload)) {
    PR_ERR("param error");
    return -2;
  }
  auto* buf = static_cast<uint8_t*>(Malloc(len + P2P_CMD_HEAD_LEN));
  if (!buf) {
    PR_ERR("malloc failed len[%u]", len);
    return -3;
  }
  P2P_CMD_HEAD_S h = *req;
  h.resp = 1;
  h.len = len;
  p2p_cmd_head_encode(&h, buf);
  if (len) memcpy(buf + P2P_CMD_HEAD_LEN, payload, len);
  int rc;
  {
    std::lock_guard<std::mutex> g(s->ch0);
    rc = transfer_rtc().send(s->handle, kChCmd, buf, static_cast<int>(len + P2P_CMD_HEAD_LEN), 0);
  }
  if (rc < 0) PR_ERR("p2p Write failed ret = %d", rc);
  Free(buf);
  return rc;
}

int pack_resp_words(P2P_SESSION_S* s, const P2P_CMD_HEAD_S* req,
                    std::initializer_list<uint32_t> words) {
  uint8_t payload[64];
  uint32_t n = 0;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) payload[n + i] = static_cast<uint8_t>(w >> (8 * i));
    n += 4;
  }
  return pack_resp(s, req, payload, n);
}

void wait_quiet(P2P_SESSION_S* s) {
  // No giving up: busy is raised only by a sender that saw its flag on under the mutex, and
  // such a sender ends its frame in bounded time once the flags are off.
  int zeros = 0;
  uint32_t polls = 0;
  while (zeros < 2) {
    zeros = s->busy.load() == 0 ? zeros + 1 : 0;
    if (zeros == 2) break;
    if (++polls % 100 == 0) PR_WARN("session[%u] wait ...", s->index);
    sleep_ms(30);
  }
  PR_DEBUG("session[%u] concurr idle[%u][%u]", s->index, s->busy.load(), polls);
}

}  // namespace gw::p2p

using namespace gw::p2p;

extern "C" {

int gw_p2p_mqtt_data_cb(const char* dev_id, const char* msg, int len) {
  if (vexo_p2p_rtc_set_signaling(dev_id, msg, len) != 0) {
    PR_ERR("vexo_p2p_rtc_set_signaling error");
    return -1;
  }
  return 0;
}

int lan_p2p_frm_data_cb(int, const char* dev_id, const char* msg, int len) {
  return gw_p2p_mqtt_data_cb(dev_id, msg, len);
}

void vexo_p2p_rtc_signaling_cb(const char* remote, const char* msg, int) {
  if (!remote || !msg) {
    PR_ERR("input error");
    return;
  }
  // Published under the gateway's own id: the cloud routes it to the peer named in the message.
  const char* dev_id = vexo_iot_get_gw_id();
  if (mqc_p2p_data_rept_v41(const_cast<char*>(dev_id), msg) != 0)
    PR_ERR("mqc_p2p_data_rept_v41 error");
}

void vexo_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* msg, int) {
  if (!moto_id || !msg) {
    PR_ERR("input error");
    return;
  }
  MOTO_MQTT_S* moto = GetMotoMqttInstance();
  if (moto && moto->Publish) moto->Publish(moto_id, 302, msg);
}

void vexo_p2p_lan_signaling_cb(const char* remote, const char* msg, int) {
  if (!remote || !msg) {
    PR_ERR("input error");
    return;
  }
  if (iot_netcfg().lan_ipc_tcp_send(msg, static_cast<int>(strlen(msg))) < 0)
    PR_WARN("lan signaling not sent");
}

void vexo_p2p_rtc_log_cb(const char* text, int len) {
  if (!text || len < 0) return;
  if (len >= kLogTextMax) {
    PR_WARN("len is too larger");
    return;
  }
  std::string copy(text, static_cast<size_t>(len));
  if (httpc_ipc_log_up(__FILE__, __LINE__, __func__, kLogP2p, "%s", copy.c_str()) != 0)
    PR_WARN("p2p log %d bytes not uploaded", len);
}

// The RTC library's authorisation check of a WebRTC session: HMAC-SHA256 under
// "<password>:<local key>". The key text is a secret and never logged.
int vexo_p2p_rtc_auth(const char* value, int value_len, const char* data, int len) {
  if (!value || !data || value_len < 0) return -1;
  char key[9 + 1 + 128] = {};
  snprintf(key, sizeof key, "%.8s:%.127s", g_mod.login.passwd, g_mod.login.localKey);
  std::string msg(value, strnlen(value, static_cast<size_t>(value_len)));
  const int rc = vexo_p2p_rtc_auth_check(key, msg.c_str(), data, len) == 0 ? 0 : -1;
  memset(key, 0, sizeof key);
  return rc;
}

}  // extern "C"

namespace {

// Protocol 302's hook hands the length unsigned.
int rtc_msg_in(const char* dev_id, const char* msg, uint32_t len) {
  return gw_p2p_mqtt_data_cb(dev_id, msg, static_cast<int>(len));
}

void forget_signaling_inputs() {
  vexo_ipc_set_rtc_msg_cb(nullptr);
  iot_netcfg().lan_ipc_frm_unregister_cb();
}

int p2p_v3_login_init() {
  const uint32_t v = vexo_p2p_rtc_get_version();
  printf("P2P API Version: %u.%u.%u.%u\n", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  GW_CNTL_S* g = get_gw_cntl();
  if (!g) {
    PR_ERR("unlikely error");
    return -1;
  }
  vexo_p2p_rtc_opt_t opt;
  memset(&opt, 0, sizeof opt);
  char id[26];
  gw_get_dev_id_copy(id);
  snprintf(opt.local_id, sizeof opt.local_id, "%.25s", id);
  opt.cb.signaling = vexo_p2p_rtc_signaling_cb;
  opt.cb.moto_signaling = vexo_p2p_rtc_moto_signaling_cb;
  opt.cb.lan_signaling = vexo_p2p_lan_signaling_cb;
  opt.cb.log = vexo_p2p_rtc_log_cb;
  opt.cb.auth = vexo_p2p_rtc_auth;
  // Without a hardware AES engine the library uses its own.
  if (!transfer_aes_hooks(&opt.cb.aes)) PR_INFO("no encrypt");
  opt.max_channel_number = 4;
  opt.max_session_number = g_mod.maxClients;
  for (int ch = 0; ch < 4; ++ch) {
    opt.max_send_buffer_size[ch] = kSendBuf[ch];
    opt.max_recv_buffer_size[ch] = kRecvBuf[ch];
  }
  opt.video_bitrate_kbps = g_mod.av.video_bitrate[0];
  vexo_ipc_set_rtc_msg_cb(rtc_msg_in);
  iot_netcfg().lan_ipc_frm_register_cb(lan_p2p_frm_data_cb);
  GetMotoMqttInstance();
  if (transfer_rtc().init(&opt) != 0) {
    PR_ERR("mqtt p2p init failed");
    forget_signaling_inputs();
    return -2;
  }
  g_mod.rtcUp = 1;
  g_mod.listenRun = kRun;
  if (plat::thread_start(&g_mod.listenThread, "p2p_mqtt", listen_proc) != 0) {
    PR_ERR("create mqtt p2p listen task failed");
    g_mod.listenRun = 0;
    return -3;
  }
  PR_INFO("_mqtt_p2p_listen_sessions create");
  int skill = vexo_p2p_rtc_get_skill();
  vexo_ipc_skill_enable(E_SKILL_P2P, &skill);
  return 0;
}

void stop_thread(std::atomic<int>& run, std::thread& t) {
  run = kStop;
  join(t);
}

// The first half of a stop: the listener lets the library go, the module's threads end, every
// session is closed and its command thread joined. Application calls are refused from here on.
void stop_threads_and_sessions(TransferModule& m) {
  m.quitting = 1;
  // The listener sits in listen until the library lets it go: break the wait first, so the
  // library is never torn down under a thread still inside it.
  m.listenRun = kStop;
  if (m.rtcUp) transfer_rtc().listen_break();
  join(m.listenThread);
  stop_thread(m.detectRun, m.detectThread);
  stop_thread(m.speakerRun, m.speakerThread);
  for (uint32_t i = 0; i < m.maxClients; ++i) {
    P2P_SESSION_S& s = m.sessions[i];
    if (s.status != kStatusFree) {
      transfer_rtc().close(s.handle, kCloseQuit);
      wait_ended(s.cmdAlive, "wait for proc task exit...");
    }
    join(s.cmdThread);
  }
}

// The second half: once no application call is inside the table, the table and the library go.
void release_table_and_library(TransferModule& m) {
  m.inited = 0;
  // A call that entered before the stop began may still be inside a slot (writing a notice, or
  // waiting for room until its session's flags went off).
  for (uint32_t i = 1; m.users.load() > 0; ++i) {
    if (i % 200 == 0) PR_WARN("wait for %d application calls to leave", m.users.load());
    sleep_ms(5);
  }
  delete[] m.sessions;
  m.sessions = nullptr;
  m.maxClients = 0;
  m.online = 0;
  PR_INFO("step");
  if (m.rtcUp) {
    forget_signaling_inputs();
    transfer_rtc().deinit();
  }
  m.rtcUp = 0;
}

// An init that cannot have all its threads stops what it started, so that the next init starts
// again from nothing.
void init_undo(TransferModule& m) {
  stop_threads_and_sessions(m);
  p2p_seq_release();
  release_table_and_library(m);
}

}  // namespace

extern "C" {

int vexo_ipc_tranfser_init(P2P_TRANSFER_INIT_S* p) {
  if (!p) {
    PR_ERR("Input Is Null\n");
    return -2;
  }
  if (!p->on_recv_audio_cb || !p->on_event_cb) {
    PR_ERR("Input Is Illegal\n");
    return -2;
  }
  // Started already: refused before anything is registered again with the bridge.
  std::lock_guard<std::mutex> life(g_mod.lifecycle);
  if (g_mod.inited) {
    PR_ERR("The Transfer Module Is Inited\n");
    return -1;
  }
  g_mod.quitting = 0;
  __event_cb = p->on_event_cb;
  __recv_audio_cb = p->on_recv_audio_cb;
  uint32_t webrtc_skill = kSkillWebrtcValue;
  vexo_ipc_skill_enable(E_SKILL_WEBRTC, &webrtc_skill);
  vexo_ipc_webrtc_audio_init(p->on_recv_audio_cb, p->on_event_cb, &p->av_info);

  for (uint32_t i = 0; i < kActivePolls && vexo_iot_get_active_stat() != 2; ++i)
    sleep_ms(kActivePollMs);
  if (vexo_iot_get_active_stat() == 2) PR_INFO("gw actived");
  if (TStreamer* st = GetTStreamerInstance()) {
    st->SetMediaSetting(&p->av_info);
    st->RegisterCallBack(p->on_event_cb, p->on_recv_audio_cb);
    st->FillCloudGwSkills();
  }
  p2p_seq_open();

  TransferModule& m = g_mod;
  m.maxClients = p->max_client_num;
  if (m.maxClients > P2P_TRANSFER_MAX_CLIENTS) {
    PR_WARN("user set client count too big ,set to default");
    m.maxClients = P2P_TRANSFER_MAX_CLIENTS;
  }
  if (m.maxClients > kMaxReaderSessions) {
    PR_WARN("%u clients asked for; %u have a ring-buffer reader of their own", m.maxClients,
            kMaxReaderSessions);
    m.maxClients = kMaxReaderSessions;
  }
  m.av = p->av_info;
  p2p_media_info_build(&m.av, &m.media);
  m.twoStream = m.av.channel_enable[0] && m.av.channel_enable[1];
  m.defLiveMode = p->defLiveMode;
  m.spkCodec = p2p_audio_codec_to_wire(p->speaker_codec);
  m.spkSample = p2p_sample_to_wire(p->speaker_sample);
  m.spkBits = p2p_databits_to_wire(p->speaker_databits);
  m.spkChannel = p2p_channel_to_wire(p->speaker_channel);
  m.online = 0;
  m.spkOwner = -1;
  m.spkStarted = 0;
  m.reReported = 0;
  PR_INFO("need speaker audio codec[%u] sample[%u] databits[%u] channel[%u] defLiveMode[%u]",
          m.spkCodec, m.spkSample, m.spkBits, m.spkChannel, m.defLiveMode);

  m.sessions = new (std::nothrow) P2P_SESSION_S[m.maxClients ? m.maxClients : 1];
  if (!m.sessions) {
    PR_ERR("malloc failed");
    return -3;
  }
  for (uint32_t i = 0; i < m.maxClients; ++i) {
    clear_slot(&m.sessions[i]);
    m.sessions[i].index = i;
  }

  vexo_ipc_get_p2p_auth(&m.login);
  vexo_ipc_check_p2p_auth_update();
  P2P_AUTH_INFO_S auth;
  int rc = -1;
  for (int i = 0; i < kAuthTries && (rc = vexo_ipc_p2p_get_auth_param(&auth)) != 0; ++i)
    sleep_ms(100);
  if (rc != 0) {
    p2p_seq_text(kSeqAuthFailed, "auth failed");
    PR_ERR("get p2p auth info failed");
    delete[] m.sessions;
    m.sessions = nullptr;
    return rc;
  }
  PR_INFO("support p2p type = %u", auth.type);
  p2p_seq_num(kSeqAuthType, static_cast<int32_t>(auth.type));
  // The table must be visible to the listener's first session.
  m.inited = 1;
  if (auth.type & P2P_TYPE_MQTT) {
    const int r = p2p_v3_login_init();
    if (r != 0) PR_ERR("p2p v3 init failed");
    p2p_seq_num(kSeqRtcStart, r, r != 0);
  }

  m.speakerRun = kRun;
  m.detectRun = kRun;
  if (plat::thread_start(&m.speakerThread, "p2p_speaker", speaker_proc) != 0) {
    PR_ERR("speaker start failed");
    p2p_seq_num(kSeqSpeakerFailed, 0, true);
    init_undo(m);
    return -1;
  }
  if (plat::thread_start(&m.detectThread, "p2p_detect", detect_proc) != 0) {
    PR_ERR("create p2p session detech task failed");
    p2p_seq_num(kSeqDetectFailed, 0, true);
    init_undo(m);
    return THRD_ERR_CREATE;
  }
  p2p_seq_num(kSeqStarted, 0, true);
  return 0;
}

int vexo_ipc_tranfser_close(void) {
  std::lock_guard<std::mutex> life(g_mod.lifecycle);  // the table stays while it is walked
  if (!g_mod.inited) {
    PR_ERR("The Transfer Module not Inited\n");
    return -1;
  }
  for (uint32_t i = 0; i < g_mod.maxClients; ++i) {
    P2P_SESSION_S& s = g_mod.sessions[i];
    if (s.status != kStatusFree) {
      PR_INFO("user close session[%u]", i);
      transfer_rtc().close(s.handle, kCloseAll);
    }
  }
  p2p_seq_text(kSeqCloseAll, "p2p_close", true);
  return 0;
}

int vexo_ipc_tranfser_secret_mode(int mode) {
  std::lock_guard<std::mutex> life(g_mod.lifecycle);
  if (!g_mod.inited) {
    PR_ERR("The Transfer Module not Inited\n");
    return -1;
  }
  PR_INFO("set secret mode [%d]", mode);
  // The mode first: a session admitted while the others are being closed is refused.
  g_mod.secret = mode ? 1 : 0;
  for (uint32_t i = 0; i < g_mod.maxClients; ++i) {
    P2P_SESSION_S& s = g_mod.sessions[i];
    if (s.status != kStatusFree) transfer_rtc().close(s.handle, kCloseSecretChanged);
  }
  vexo_ipc_webrtc_set_private_mode(mode ? 1 : 0);
  // The cloud-gateway streamer shows the door too: paused (its session closed, new orders
  // ignored) for as long as the mode is on.
  if (TStreamer* st = GetTStreamerInstance()) (mode ? st->PauseStreaming : st->ResumeStreaming)();
  PR_INFO("set secret mode over");
  p2p_seq_num(kSeqSecretMode, mode, true);
  return 0;
}

int vexo_ipc_tranfser_quit(void) {
  std::lock_guard<std::mutex> life(g_mod.lifecycle);
  TransferModule& m = g_mod;
  if (!m.inited) {
    PR_ERR("The Transfer Module Is Not Inited");
    return -1;
  }
  PR_INFO("step");
  stop_threads_and_sessions(m);
  sleep_ms(kQuitSettleMs);
  p2p_seq_text(kSeqQuit, "p2p_quit", true);
  p2p_seq_release();
  release_table_and_library(m);
  return 0;
}

int vexo_ipc_get_online_client_count(void) {
  if (!g_mod.inited) return -1;
  int webrtc = 0;
  vexo_ipc_webrtc_alive_cnt(&webrtc);
  uint32_t streaming = 0;
  GetStreamingState(&streaming);
  return g_mod.online.load() + webrtc + (streaming ? 1 : 0);
}

int vexo_ipc_get_client_conn_info(int* count, P2P_CONN_INFO_S** info) {
  if (!count || !info) {
    PR_ERR("input param error");
    return -2;
  }
  *count = 0;
  *info = nullptr;
  TableUse use;
  if (!use.ok()) {
    PR_ERR("p2p quit or not init");
    return 0;
  }
  int n = 0;
  for (uint32_t i = 0; i < g_mod.maxClients; ++i)
    if (g_mod.sessions[i].status != kStatusFree) ++n;
  PR_DEBUG("cnt[%d]cnt2[%d]", n, g_mod.online.load());
  if (n == 0) return 0;
  auto* arr = static_cast<P2P_CONN_INFO_S*>(Malloc(sizeof(P2P_CONN_INFO_S) * n));
  if (!arr) {
    PR_ERR("malloc failed [%d]", n);
    return -3;
  }
  int k = 0;
  for (uint32_t i = 0; i < g_mod.maxClients && k < n; ++i) {
    P2P_SESSION_S& s = g_mod.sessions[i];
    if (s.status == kStatusFree) continue;
    arr[k].info[0] = s.connInfo[0];
    arr[k].info[1] = s.connInfo[1];
    ++k;
  }
  *count = k;
  *info = arr;
  return 0;
}

int vexo_ipc_free_client_conn_info(P2P_CONN_INFO_S* info) {
  if (info) Free(info);
  return 0;
}

}  // extern "C"
