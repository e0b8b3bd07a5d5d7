// The streamer's instance, the cloud's start and stop orders, and the thread "streamer" that
// connects, logs in and streams until told to stop.
#include "p2p/streamer/streamer.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/os/socket.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "cloud/records/gw_view.h"
#include "p2p/streamer/streamer_internal.h"
#include "platform/thread_start.h"

namespace gw::p2p {

namespace {

// Turns cloud orders into at most one gateway session at a time, run by a single thread.
// ProcessMqttMessage checks an order, stores it in req and marks it in pending under reqMu; pass
// takes it on the thread, copies it to cur and moves state through connect, login, streaming and
// disconnect. The thread alone writes state and uses the socket, so other callers leave a request
// and at most wait for state to change. Whatever goes through streamer() needs a successful
// GetTStreamerInstance first.
constexpr uint32_t kDefaultMaxFrame = 307200;
constexpr uint32_t kFraming = 120;  // heads, signature and a padding block
constexpr uint32_t kConnectRetries = 3;
constexpr uint32_t kSendTimeoutMs = 10000;
// A streaming socket is nearly always writable, so poll returns at once; this sleep paces the
// loop, to at most about 50 passes a second.
constexpr uint32_t kPassSleepMs = 20;
constexpr uint32_t kIdleSleepMs = 100;
constexpr uint32_t kInitPollMs = 200;
constexpr uint32_t kReadyPollMs = 2000;
constexpr uint32_t kAuthWaitMs = 30000;
constexpr uint32_t kBackoffFirstMs = 1000;
// The doubling in streamer_reconnect stops here: the waits run 1000, 2000, 4000, 8000, 16000,
// 32000 and then 60000 ms, as 64000 is cut.
constexpr uint32_t kBackoffMaxMs = 60000;
constexpr uint32_t kStopWaitMs = 2000;
constexpr int kMotoPublishPro = 312;
constexpr size_t kSkillTextMax = 512;

// Guards the making and deleting of the instance. It is taken before g_packMu and reqMu, and the
// streamer thread must not take it: streamer_reset_for_restart joins that thread while holding it.
std::mutex g_instMu;
TStreamer g_inst{};
Streamer* g_s = nullptr;
std::mutex g_packMu;
TPackager g_pack{};
// Orders are looked at once a pass, so a silent socket can delay one by up to this long.
std::atomic<uint32_t> g_pollMs{10000};
std::mutex g_dumpMu;
std::string g_dumpPath;

void sleep_ms(uint32_t ms) {
  uni_sleep_ms(ms);
}

// Copies a text member into a field; false when it is missing or does not fit.
bool take_text(cJSON* obj, const char* name, char* out, size_t cap) {
  cJSON* it = cJSON_GetObjectItem(obj, name);
  // The length must stay below cap to leave room for the NUL: a 32-byte field takes 31 characters,
  // and 32 are refused rather than cut.
  if (!cJSON_IsString(it) || strlen(it->valuestring) >= cap) return false;
  snprintf(out, cap, "%s", it->valuestring);
  return true;
}

// The order as a log line, its password blanked.
std::string printable(cJSON* msg) {
  cJSON* copy = cJSON_Duplicate(msg, 1);
  if (!copy) return "";
  cJSON* body = cJSON_GetObjectItem(copy, "msg");
  if (cJSON_GetObjectItem(body, "password"))
    cJSON_ReplaceItemInObject(body, "password", cJSON_CreateString("***"));
  char* text = cJSON_PrintUnformatted(copy);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(copy);
  return out;
}

// Forgets the half-read and half-sent frame along with the socket; otherwise their offsets would
// be applied to the next connection's bytes. rxMissing at 0 makes Receive start with a head.
void close_sock(Streamer& s) {
  if (s.sock >= 0) close(s.sock);
  s.sock = -1;
  s.localDump = false;
  s.rxStage = s.rxExpect = s.rxMissing = 0;
  s.txPending = false;
  s.txOffset = s.txLeft = 0;
}

// Both stop events go out even if the speaker was off or the login never finished, so a listener
// has to accept a stop without a start. IDLE is set last, and stop_streaming waits for it.
void Disconnect() {
  Streamer& s = streamer();
  PR_INFO("disconnect");
  close_sock(s);
  if (s.eventCb.load()) {
    PR_INFO("stop speaker...");
    streamer_give_event(TRANS_SPEAKER_STOP);
    streamer_give_event(TRANS_STREAMING_STOP);
  }
  s.state = STREAMER_STATE_IDLE;
}

void open_local_dump(Streamer& s) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_dumpMu);
    path = g_dumpPath;
  }
  // Idle before the refusal is logged: whoever reads the log line finds the streamer settled.
  if (path.empty()) {
    s.state = STREAMER_STATE_IDLE;
    PR_ERR("host local refused: no local dump file set");
    return;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    s.state = STREAMER_STATE_IDLE;
    PR_ERR("fail to open %s, errno %d", path.c_str(), err);
    return;
  }
  s.sock = fd;
  s.localDump = true;
  // Nobody to log in with: frames go straight to the file.
  for (auto& r : s.resync) r = 1;
  s.newestPts = 0;
  s.state = STREAMER_STATE_STREAMING;
}

// A failed connect ends in IDLE, not in another CONNECT, so a new start order is needed then. The
// back-off of streamer_reconnect serves connections that had been open.
void Connect() {
  Streamer& s = streamer();
  if (s.enc && s.enc->CheckAndUpdateEncKey(s.cur.encKeyMd5) != 0)
    PR_WARN("encrypt key not confirmed");
  PR_INFO("connect to %s:%u", s.cur.host, s.cur.port);
  close_sock(s);
  if (strcmp(s.cur.host, "local") == 0) {
    open_local_dump(s);
    return;
  }
  int32_t fd = -1;
  const int32_t rc = unw_connect_host(&fd, s.cur.host, static_cast<uint16_t>(s.cur.port),
                                      kConnectRetries, kSendTimeoutMs);
  if (rc != 0 || fd < 0) {
    PR_ERR("fail to connect to server, ret %d", rc);
    s.state = STREAMER_STATE_IDLE;
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  s.sock = fd;
  // An answer sent on the previous connection must not let on_status accept a 200 on this one.
  s.answerSent = false;
  s.authDueMs = streamer_now_ms() + kAuthWaitMs;
  s.state = STREAMER_STATE_AUTH_DUE;
  PR_INFO("connect success, ready to start auth");
}

// Steps a and b: pause and stop orders close the session; a start order opens one, closing a
// running one first. The order is read and taken under reqMu, where every order is given: one
// given meanwhile (a start right after a stop, a stop right after a start) is never overwritten.
void take_orders(Streamer& s) {
  const bool idle = s.state == STREAMER_STATE_IDLE;
  uint32_t order;
  {
    std::lock_guard<std::mutex> g(s.reqMu);
    // Pause outranks a waiting order and acts as a stop on every pass, which also clears a start
    // left in pending.
    order = s.pause.load() ? kReqStop : s.pending.load();
    // A start waits in its place until the running session is closed.
    if (order == kReqStop || (order == kReqStart && idle)) s.pending = kReqNone;
    if (order == kReqStart && idle) s.cur = s.req;
  }
  if (order == kReqStop) {
    if (!idle) s.state = STREAMER_STATE_DISCONNECT;
  } else if (order == kReqStart && idle) {
    // connectAtMs at 0 makes the first attempt immediate. mask is set here and not in Connect, so
    // a choice of streams the server made through on_stream_type survives a reconnect.
    s.mask = s.cur.streamType;
    s.backoffMs = kBackoffFirstMs;
    s.connectAtMs = 0;
    s.state = STREAMER_STATE_CONNECT;
  } else if (order == kReqStart && s.state != STREAMER_STATE_DISCONNECT) {
    // A start while STREAMING stays in pending: this pass runs Disconnect, which leaves IDLE, and
    // the next one takes the start and connects.
    s.state = STREAMER_STATE_DISCONNECT;
  }
}

// Steps f and g, once the socket is ready.
void serve_socket(Streamer& s, short revents) {
  // Reading comes first, since a command may change what is due to be sent. POLLHUP and POLLERR
  // lead here too, because recv then reports the end or the error.
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    const int rc = Receive();
    if (rc < 0 && streamer_connected(s.state)) {
      PR_ERR("recv failed: ret(%d) status(%u)", rc, s.state.load());
      streamer_reconnect();
      return;
    }
  }
  // Tested again because Receive also returns 0 after a command has closed the socket or set
  // DISCONNECT.
  if (!streamer_connected(s.state) || !(revents & POLLOUT)) return;
  // Login messages and media share sendBuf, so a partly sent one must be gone before the next is
  // built over it.
  if (s.txPending) {
    if (SendPending() < 0) {
      streamer_reconnect();
      return;
    }
    if (s.txPending) return;
  }
  int rc = 0;
  switch (s.state.load()) {
    case STREAMER_STATE_AUTH_DUE:
      // This moves the state to WAITING, so command 0 is built once per connection. If encryption
      // fails, nothing is pending and the login deadline ends the attempt.
      PrepareAuthBuffer(0, 0);
      rc = SendPending();
      break;
    case STREAMER_STATE_ANSWER_DUE:
      PrepareAuthBuffer(2, 200);
      s.answerSent = true;
      rc = SendPending();
      break;
    case STREAMER_STATE_STREAMING:
      rc = SendStreams();
      break;
    default:
      break;
  }
  if (rc < 0) streamer_reconnect();
}

void pass(Streamer& s) {
  take_orders(s);
  const uint32_t st = s.state;
  if (st == STREAMER_STATE_IDLE) {
    sleep_ms(kIdleSleepMs);
    return;
  }
  if (st == STREAMER_STATE_DISCONNECT) {
    Disconnect();
    return;
  }
  if (st == STREAMER_STATE_CONNECT) {
    const uint64_t now = streamer_now_ms();
    if (now < s.connectAtMs) {
      // Sleeps in slices of at most 100 ms, so that a stop or a new start is noticed during a long
      // back-off.
      sleep_ms(static_cast<uint32_t>(std::min<uint64_t>(s.connectAtMs - now, kIdleSleepMs)));
      return;
    }
    Connect();
    return;
  }
  if (s.localDump) {
    if (SendStreams() < 0) streamer_end_session("local dump write failed");
    sleep_ms(kPassSleepMs);
    return;
  }
  if (st != STREAMER_STATE_STREAMING && streamer_now_ms() >= s.authDueMs) {
    PR_ERR("no login within %u ms", kAuthWaitMs);
    streamer_reconnect();
    return;
  }
  struct pollfd p = {s.sock, POLLIN, 0};
  // In WAITING with nothing left to send, POLLOUT is left out: an idle socket is writable, and
  // poll would return at once on every pass.
  if (s.txPending || st == STREAMER_STATE_AUTH_DUE || st == STREAMER_STATE_ANSWER_DUE ||
      st == STREAMER_STATE_STREAMING)
    p.events |= POLLOUT;
  const int rc = poll(&p, 1, static_cast<int>(g_pollMs.load()));
  if (rc < 0) {
    if (errno != EINTR) {
      PR_ERR("Select failed,errno:%d", errno);
      streamer_reconnect();
    }
    return;
  }
  if (rc == 0)
    PR_DEBUG("select timeout");
  else
    serve_socket(s, p.revents);
  sleep_ms(kPassSleepMs);
}

// Nothing connects until the device id and local key are there, since login texts and signatures
// are made from them. Both are copied once and kept until the thread ends. The waits test run as
// well, so a reset can end the thread before the device is set up.
void thread_streaming() {
  prctl(PR_SET_NAME, "streamer");
  Streamer& s = streamer();
  PR_INFO("ThreadStreaming thread start");
  while (s.run) {
    GW_VIEW_S v = gw_view_get();
    if (v.dev_id[0] && v.local_key[0]) {
      snprintf(s.devId, sizeof s.devId, "%.25s", v.dev_id);
      snprintf(s.localKey, sizeof s.localKey, "%.16s", v.local_key);
      break;
    }
    PR_DEBUG("wait gw init ...");
    sleep_ms(kInitPollMs);
  }
  PR_INFO("local key of %zu characters", strlen(s.localKey));
  while (s.run && s.moto && s.moto->Ready && s.moto->Ready(s.moto) != 0) sleep_ms(kReadyPollMs);
  while (s.run) pass(s);
  close_sock(s);
}

void on_moto(cJSON* msg) {
  ProcessMqttMessage(msg);
}

// ---- The instance's slots ----

int set_media_setting(const IPC_AV_INFO_S* av) {
  if (!av) return -2;
  std::lock_guard<std::mutex> g(streamer().avMu);
  streamer().av = *av;
  return 0;
}

// streamType 2 and 4 are the mask bits of video channels 0 and 1, and audio sits at index 9, as in
// kStreams. Each quote carries a backslash, so the fragment can stand inside a JSON string.
int fill_skills() {
  IPC_AV_INFO_S av;
  {
    std::lock_guard<std::mutex> g(streamer().avMu);
    av = streamer().av;
  }
  char text[kSkillTextMax + 1];
  const int n = snprintf(
      text, sizeof text,
      "\\\"videos\\\":[{\\\"streamType\\\":2,\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,"
      "\\\"profileId\\\":\\\"\\\",\\\"width\\\":%u,\\\"height\\\":%u},{\\\"streamType\\\":4,"
      "\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,\\\"width\\\":%u,\\\"height\\\":%u}],"
      "\\\"audios\\\":[{\\\"codecType\\\":%u,\\\"sampleRate\\\":%u,\\\"dataBit\\\":%u,"
      "\\\"channels\\\":1}]",
      av.video_codec[0], av.video_freq[0], av.video_width[0], av.video_height[0], av.video_codec[1],
      av.video_freq[1], av.video_width[1], av.video_height[1], av.audio_codec[9],
      av.audio_sample[9], av.audio_databits[9]);
  // snprintf returns the length it wanted: 512 still fits the 513-byte buffer, while 513 means the
  // text was cut.
  if (n < 0 || static_cast<size_t>(n) > kSkillTextMax) {
    PR_ERR("skill text too long");
    return -1;
  }
  uint32_t one = 1;
  vexo_ipc_skill_enable(E_SKILL_CLOUD_GW, &one);
  PR_INFO("CLOUD GW skill info:%s", text);
  return vexo_ipc_skill_enable(E_SKILL_CLOUD_GW_RAW, text);
}

int set_server_addr(const char* host, uint32_t port) {
  if (!host) return -2;
  Streamer& s = streamer();
  std::lock_guard<std::mutex> g(s.reqMu);
  snprintf(s.req.host, sizeof s.req.host, "%.255s", host);
  s.req.port = port;
  return 0;
}

int start_streaming() {
  PR_INFO("start streaming");
  if (streamer_active(streamer().state)) {
    PR_ERR("already streaming %u", streamer().state.load());
    return kErrBusy;
  }
  PR_INFO("start streaming done");
  return 0;
}

// The thread owns the socket: it is asked to close and given a moment to do so.
int stop_streaming() {
  Streamer& s = streamer();
  {
    std::lock_guard<std::mutex> g(s.reqMu);
    s.pending = kReqStop;
  }
  // Looks every 20 ms, at most 100 times. The result is 0 even when the time runs out, so a caller
  // that must know asks GetStreamingState.
  for (uint32_t waited = 0; streamer_active(s.state) && s.run && waited < kStopWaitMs; waited += 20)
    sleep_ms(20);
  return 0;
}

// The session closes when the thread's next pass reads the flag. ProcessMqttMessage drops orders
// meanwhile, so resuming brings no session back; that takes a new start order.
int pause_streaming() {
  streamer().pause = 1;
  return 0;
}

int resume_streaming() {
  streamer().pause = 0;
  return 0;
}

void register_callback(TRANSFER_EVENT_CB ev, TRANSFER_RECV_AUDIO_CB audio) {
  streamer().eventCb = ev;
  streamer().audioCb = audio;
}

int send_mqtt_message(cJSON* json) {
  if (!json) return -2;
  char moto_id[sizeof StreamRequest::motoId];
  {
    std::lock_guard<std::mutex> g(streamer().reqMu);
    memcpy(moto_id, streamer().req.motoId, sizeof moto_id);
  }
  char* text = cJSON_PrintUnformatted(json);
  if (!text) return -3;
  const int rc = MotoPublishMqttMsg(moto_id, kMotoPublishPro, text);
  cJSON_free(text);
  return rc;
}

int pack_nothing() {
  return -3;
}

}  // namespace

Streamer& streamer() {
  return *g_s;
}

uint64_t streamer_now_ms() {
  return gw::base::clock_now_ms();
}

void streamer_give_event(P2P_TRANS_EVENT_E ev) {
  // Loaded once, so that a callback cleared by another thread after the test is not called as
  // null.
  TRANSFER_EVENT_CB cb = streamer().eventCb.load();
  if (!cb) return;
  uint32_t client = 3;
  cb(ev, &client);
}

// Schedules another connect for the same order, which stays in cur. CONNECT must be set after
// Disconnect, which leaves IDLE. The present back-off is used and then doubled; on_status puts it
// back to 1000 once a login succeeds.
void streamer_reconnect() {
  Streamer& s = streamer();
  Disconnect();
  s.state = STREAMER_STATE_CONNECT;
  s.connectAtMs = streamer_now_ms() + s.backoffMs;
  PR_INFO("reconnect in %u ms", s.backoffMs);
  s.backoffMs = std::min(s.backoffMs * 2, kBackoffMaxMs);
}

void streamer_end_session(const char* why) {
  PR_ERR("%s: session ended", why);
  Disconnect();
}

void streamer_set_local_dump(const char* path) {
  std::lock_guard<std::mutex> g(g_dumpMu);
  g_dumpPath = path ? path : "";
}

void streamer_set_poll_ms(uint32_t ms) {
  g_pollMs = ms;
}

void streamer_reset_for_restart(void) {
  std::lock_guard<std::mutex> g(g_instMu);
  if (!g_s) return;
  // The thread uses the buffers and the record until its last line, so it must have ended before
  // they are freed. The join can take as long as a poll or sleep in progress.
  g_s->run = false;
  if (g_s->thread.joinable()) g_s->thread.join();
  free(g_s->sendBuf);
  free(g_s->recvBuf);
  delete g_s;
  g_s = nullptr;
  g_inst = TStreamer{};
}

}  // namespace gw::p2p

using namespace gw::p2p;

extern "C" {

// The instance's operations under their own names, for callers that hold no instance.
int SetMediaSetting(const IPC_AV_INFO_S* av) {
  return set_media_setting(av);
}
int FillCloudGwSkills(void) {
  return fill_skills();
}
int StartStreaming(void) {
  return start_streaming();
}
int StopStreaming(void) {
  return stop_streaming();
}
int PauseStreaming(void) {
  return pause_streaming();
}
int ResumeStreaming(void) {
  return resume_streaming();
}
void RegisterCallBack(TRANSFER_EVENT_CB event_cb, TRANSFER_RECV_AUDIO_CB audio_cb) {
  register_callback(event_cb, audio_cb);
}
void ThreadStreaming(void) {
  thread_streaming();
}
int Pack(void) {
  return pack_nothing();
}

TPackager* GetPackagerInstance(void* a, void* b) {
  std::lock_guard<std::mutex> g(g_packMu);
  PR_DEBUG("get packager instance");
  if (!g_pack.inited) {
    g_pack.a = a;
    g_pack.b = b;
    g_pack.Pack = Pack;
    g_pack.inited = 1;
  }
  PR_DEBUG("get packager instance done");
  return &g_pack;
}

TStreamer* GetTStreamerInstance(void) {
  std::lock_guard<std::mutex> g(g_instMu);
  if (g_inst.inited) return &g_inst;
  PR_INFO("tstream init start");
  const int largest = vexo_ipc_ring_buffer_get_max_frame_size();
  // Without a known largest frame this is 307200 + 120 = 307320 bytes. The 120 match pack_node's
  // test for video, 72 + 16 + 32, so the largest frame just fits.
  const uint32_t cap = (largest > 0 ? static_cast<uint32_t>(largest) : kDefaultMaxFrame) + kFraming;
  auto* send_buf = static_cast<uint8_t*>(malloc(cap));
  auto* recv_buf = static_cast<uint8_t*>(malloc(kGwsRecvBufLen));
  auto* s = new (std::nothrow) Streamer;
  if (!send_buf || !recv_buf || !s) {
    PR_ERR("fail to malloc buffer for streaming");
    free(send_buf);
    free(recv_buf);
    delete s;
    return nullptr;
  }
  g_s = s;
  s->sendBuf = send_buf;
  s->sendCap = cap;
  s->recvBuf = recv_buf;
  s->recvCap = kGwsRecvBufLen;
  s->packager = GetPackagerInstance(nullptr, nullptr);
  s->enc = GetEncryptorInstance();
  s->moto = GetMotoMqttInstance();
  g_inst.SetMediaSetting = SetMediaSetting;
  g_inst.FillCloudGwSkills = FillCloudGwSkills;
  g_inst.SetServerAddr = set_server_addr;
  g_inst.StartStreaming = StartStreaming;
  g_inst.StopStreaming = StopStreaming;
  g_inst.PauseStreaming = PauseStreaming;
  g_inst.ResumeStreaming = ResumeStreaming;
  g_inst.RegisterCallBack = RegisterCallBack;
  g_inst.SendMqttMessage = send_mqtt_message;
  if (MotoModuleRegist("wg", on_moto) != 0) PR_ERR("moto module wg not registered");
  // Must come before the thread starts, as its loops end at once while run is false.
  s->run = true;
  if (plat::thread_start(&s->thread, "streamer", ThreadStreaming) != 0) {
    // Nothing kept, as when the buffers cannot be had: the next call tries again.
    PR_ERR("create streamer thread failed");
    free(send_buf);
    free(recv_buf);
    delete s;
    g_s = nullptr;
    g_inst = TStreamer{};
    return nullptr;
  }
  g_inst.inited = 1;
  PR_INFO("tstream init done");
  return &g_inst;
}

int GetStreamingState(uint32_t* out) {
  if (!out) return -2;
  std::lock_guard<std::mutex> g(g_instMu);
  *out = g_s && streamer_active(g_s->state) ? 1 : 0;
  return 0;
}

int ProcessMqttMessage(cJSON* msg) {
  std::lock_guard<std::mutex> inst(g_instMu);  // the instance outlives the message
  if (!g_s) return -2;
  Streamer& s = *g_s;
  if (s.pause) {
    PR_WARN("streamer is paused!");
    return 0;
  }
  if (!msg) {
    PR_ERR("null mqtt message");
    return -2;
  }
  cJSON* header = cJSON_GetObjectItem(msg, "header");
  cJSON* body = cJSON_GetObjectItem(msg, "msg");
  if (!cJSON_IsObject(header) || !cJSON_IsObject(body)) {
    PR_ERR("No header or msg in message");
    return -2;
  }
  cJSON* type = cJSON_GetObjectItem(header, "type");
  cJSON* sid = cJSON_GetObjectItem(header, "sessionId");
  // A stop is compared with req, the order last received, and not with cur, so it also replaces a
  // start still waiting in pending.
  if (cJSON_IsString(type) && strcmp(type->valuestring, "stop") == 0 && cJSON_IsString(sid)) {
    std::lock_guard<std::mutex> g(s.reqMu);
    // Together with the length test this is an exact match: a 40-character id that begins with the
    // stored 32 is refused. Before the first order the stored id is empty and matches nothing.
    if (s.req.sessionId[0] && strncmp(sid->valuestring, s.req.sessionId, kGwsSessionIdLen) == 0 &&
        strlen(sid->valuestring) <= kGwsSessionIdLen) {
      PR_INFO("receive session stop request: %s", sid->valuestring);
      s.pending = kReqStop;
    } else {
      PR_WARN("receive invalid stop, ignore: %.64s", sid->valuestring);
    }
    return 0;
  }
  StreamRequest r;
  {
    std::lock_guard<std::mutex> g(s.reqMu);
    // Starting from the last order lets the optional moto_id and encKeyMd5 keep their earlier
    // values when absent. Filling a copy leaves req as it was if the message is refused.
    r = s.req;
  }
  bool ok = true;
  if (cJSON_GetObjectItem(header, "moto_id"))
    ok &= take_text(header, "moto_id", r.motoId, sizeof r.motoId);
  if (cJSON_GetObjectItem(body, "encKeyMd5")) {
    ok &= take_text(body, "encKeyMd5", r.encKeyMd5, sizeof r.encKeyMd5);
    if (ok) PR_DEBUG("get encKeyMd5:%s", r.encKeyMd5);
  }
  cJSON* port = cJSON_GetObjectItem(body, "port");
  cJSON* st = cJSON_GetObjectItem(body, "streamType");
  // The chain stops at the first failure, so port and st are read only after cJSON_IsNumber has
  // accepted them. Ranges are tested on the double, before the casts: 70000 is refused, 8080.5
  // becomes 8080. 15 sets all four bits of kStreams; 3 asks for audio and main video.
  ok = ok && take_text(body, "host", r.host, sizeof r.host) &&
       take_text(body, "username", r.username, sizeof r.username) &&
       take_text(body, "password", r.password, sizeof r.password) &&
       take_text(header, "sessionId", r.sessionId, sizeof r.sessionId) && cJSON_IsNumber(port) &&
       port->valuedouble >= 1 && port->valuedouble <= 65535 && cJSON_IsNumber(st) &&
       st->valuedouble >= 0 && st->valuedouble <= 15;
  if (!ok) {
    PR_ERR("mqtt message format error");
    PR_ERR("%s", printable(msg).c_str());
    return -2;
  }
  r.port = static_cast<uint32_t>(port->valuedouble);
  r.streamType = static_cast<uint32_t>(st->valuedouble);
  PR_INFO("address %s:%u, auth %s:(%zu characters), sessionID %s, stream type %u", r.host, r.port,
          r.username, strlen(r.password), r.sessionId, r.streamType);
  {
    std::lock_guard<std::mutex> g(s.reqMu);
    // Fields and mark change under one lock, so take_orders cannot pair the new mark with old
    // fields. A start still waiting is replaced.
    s.req = r;
    s.pending = kReqStart;
  }
  PR_INFO("new mqtt request pending");
  return 0;
}

}  // extern "C"
