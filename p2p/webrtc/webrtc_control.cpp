// Slots, speaker arbitration and the control commands of moto module "webrtc".
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "base/log/log.h"
#include "cloud/mqtt/moto_mqtt.h"
#include "p2p/webrtc/webrtc_internal.h"

namespace {

constexpr int kMotoProtocol = 312;

// Returns null for an absent field and for one that is not a string, so callers need a single
// test. The text belongs to the JSON tree and is valid only as long as that tree.
const char* text_of(const cJSON* o, const char* name) {
  const cJSON* v = cJSON_GetObjectItem(o, name);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

}  // namespace

// The first call builds the manager, and C++ makes concurrent first callers wait for that one
// initialisation. Each slot's index is set here to its array position; webRtc_set_callback relies
// on this when it uses a looked-up channel as a subscript.
WEBRTC_MGR_S& webrtc_mgr() {
  static WEBRTC_MGR_S* m = [] {
    auto* mgr = new WEBRTC_MGR_S;
    for (int i = 0; i < WEBRTC_MAX_SESSIONS; i++) mgr->slots[i].index = i;
    CreateMutexAndInit(&mgr->mutex);
    return mgr;
  }();
  return *m;
}

// Resets the flags a previous session left in the slot. The id is cut to 63 characters, and in_use
// is stored last, so code that reads it without the mutex sees a filled slot once it is set.
WEBRTC_SESSION_S* webrtc_slot_claim(int handle, const char* session_id) {
  WEBRTC_MGR_S& m = webrtc_mgr();
  std::lock_guard<std::mutex> lk(m.slots_mu);
  for (WEBRTC_SESSION_S& s : m.slots) {
    if (s.in_use.load()) continue;
    s.running = WEBRTC_SLOT_STARTING;
    s.video_started = 0;
    s.audio_started = 0;
    s.video_channel = 1;
    s.mic = s.speaker = s.video = 0;
    s.sps_sent = 0;
    s.handle = handle;
    snprintf(s.session_id, sizeof s.session_id, "%s", session_id ? session_id : "");
    s.in_use = 1;
    return &s;
  }
  return nullptr;
}

void webrtc_slot_release(WEBRTC_SESSION_S* slot) {
  std::lock_guard<std::mutex> lk(webrtc_mgr().slots_mu);
  slot->running = WEBRTC_SLOT_STOPPED;
  slot->session_id[0] = 0;
  slot->handle = 0;
  slot->in_use = 0;
}

// Locks slots_mu itself, so the caller must not already hold that non-recursive mutex. The in_use
// test keeps free slots from matching, and with duplicate ids the lowest slot wins.
int __webRtc_sessionId_2_channel(const char* session_id) {
  if (!session_id) {
    PR_ERR("sessionId is error");
    return -1;
  }
  WEBRTC_MGR_S& m = webrtc_mgr();
  std::lock_guard<std::mutex> lk(m.slots_mu);
  for (const WEBRTC_SESSION_S& s : m.slots) {
    PR_DEBUG("sessionId is %s", s.session_id);
    if (s.in_use.load() && strcmp(s.session_id, session_id) == 0) return s.index;
  }
  return -1;
}

// Lets one channel at a time own the speaker. If channel 0 owns it, a start from channel 2 gets
// -1, a repeated start from channel 0 gets 0 without a second event, and a stop from channel 2
// gets -1. The look-up comes before the guard, so slots_mu and this mutex are never nested here.
int webRtc_set_audio(const WEBRTC_CTRL_S* ctrl) {
  WEBRTC_MGR_S& m = webrtc_mgr();
  const int ch = __webRtc_sessionId_2_channel(ctrl->sessionId);
  if (ch < 0) return -1;
  MutexGuard g(m.mutex);
  TRANS_EVENT_SPEAKER_S arg{WEBRTC_KIND};
  if (ctrl->value == 1) {
    if (m.speaker_on) {
      if (m.speaker_owner == static_cast<uint32_t>(ch)) {
        PR_INFO("audio is already start, do not need restart");
        return 0;
      }
      PR_ERR("audio is start, start failed");
      return -1;
    }
    // The callback runs with the mutex held, so it must not wait for another thread that needs the
    // speaker state. Ownership is recorded only after a zero answer, so a refused start leaves the
    // speaker free. Without a callback the request counts as accepted.
    const int r = m.event_cb ? m.event_cb(TRANS_SPEAKER_START, &arg) : 0;
    if (r != 0) {
      PR_ERR("speak set failed! %d", r);
      return -1;
    }
    m.speaker_on = 1;
    m.speaker_owner = static_cast<uint32_t>(ch);
    PR_INFO("TRANS_SPEAKER_START channel:%d return %d", ch, r);
    return 0;
  }
  // speaker_owner keeps its old number after a stop and means something only while speaker_on is
  // set, hence both tests.
  if (!m.speaker_on || m.speaker_owner != static_cast<uint32_t>(ch)) {
    PR_ERR("speaker channel not match [%d] [%d], audio stop failed",
           static_cast<int>(m.speaker_owner), ch);
    return -1;
  }
  const int r = m.event_cb ? m.event_cb(TRANS_SPEAKER_STOP, &arg) : 0;
  if (r != 0) {
    PR_ERR("speak set failed! %d", r);
    return -1;
  }
  m.speaker_on = 0;
  PR_INFO("TRANS_SPEAKER_STOP channel:%d return %d", ch, r);
  return 0;
}

// Turns a command into slot flags, which are atomics and are written here without a lock. An
// unknown session gives -1, while an unknown type changes nothing and still gives 0.
int webRtc_set_callback(const WEBRTC_CTRL_S* ctrl) {
  const int ch = __webRtc_sessionId_2_channel(ctrl->sessionId);
  if (ch < 0) return -1;
  WEBRTC_SESSION_S& s = webrtc_mgr().slots[ch];
  PR_INFO("webRtc_set_callback:session_id:%s,ch:%d,%s is %d", ctrl->sessionId, ch, ctrl->type,
          ctrl->value);
  if (strncmp(ctrl->type, "resolution", 64) == 0) {
    // Asking for the stream already selected leaves the video running: a slot starts on 1, so a
    // value of 1 changes nothing, while 0 clears video_started.
    if (ctrl->value != s.video_channel.load()) s.video_started = 0;  // restart from a picture set
    s.video_channel = ctrl->value;
    return 0;
  }
  if (strcmp(ctrl->type, "mic") == 0) {
    s.mic = ctrl->value;
    return 0;
  }
  if (strcmp(ctrl->type, "video") == 0) {
    s.video = ctrl->value;
    return 0;
  }
  if (strcmp(ctrl->type, "speaker") == 0) {
    s.speaker = ctrl->value;
    return webRtc_set_audio(ctrl);
  }
  return 0;
}

// A header field that is missing or not a string becomes an empty string, so the answer has the
// same keys every time. An empty result means that printing failed.
std::string webrtc_control_answer(const cJSON* request_header, int res_code) {
  auto field = [request_header](const char* name) {
    const char* v = text_of(request_header, name);
    return v ? v : "";
  };
  // Built with the JSON library so values from the message stay escaped; the answer goes back to
  // the sender, so from and to change places.
  cJSON* ans = cJSON_CreateObject();
  cJSON* h = cJSON_AddObjectToObject(ans, "header");
  cJSON_AddStringToObject(h, "from", field("to"));
  cJSON_AddStringToObject(h, "to", field("from"));
  cJSON_AddStringToObject(h, "type", field("type"));
  cJSON_AddStringToObject(h, "sessionid", field("sessionId"));
  cJSON_AddStringToObject(h, "sub_dev_id", field("sub_dev_id"));
  cJSON_AddStringToObject(h, "moto_id", field("moto_id"));
  cJSON_AddStringToObject(h, "tid", field("tid"));
  cJSON_AddNumberToObject(cJSON_AddObjectToObject(ans, "msg"), "resCode", res_code);
  // The printed text is a separate allocation, so the tree can go first; the text itself must be
  // released with cJSON_free.
  char* text = cJSON_PrintUnformatted(ans);
  cJSON_Delete(ans);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

// Checks the whole message before acting on it: one with a missing or mistyped field is dropped
// without an answer. Once a command is built it is answered even when it failed, for example with
// -1 for an unknown session. The caller keeps ownership of root.
void vexo_ipc_webrtc_parse(cJSON* root) {
  if (!root) {
    PR_ERR("null mqtt message");
    return;
  }
  const cJSON* hdr = cJSON_GetObjectItem(root, "header");
  const cJSON* msg = cJSON_GetObjectItem(root, "msg");
  if (!cJSON_IsObject(hdr) || !cJSON_IsObject(msg)) {
    PR_ERR("No header or msg in message");
    return;
  }
  const char *type = text_of(hdr, "type"), *from = text_of(hdr, "from"), *to = text_of(hdr, "to");
  const char *sid = text_of(hdr, "sessionId"), *moto = text_of(hdr, "moto_id"),
             *tid = text_of(hdr, "tid");
  const char* sub = text_of(hdr, "sub_dev_id");
  const cJSON* value = cJSON_GetObjectItem(msg, "cmdValue");
  if (!type || !from || !to || !sid || !moto || !tid || !sub || !cJSON_IsNumber(value)) return;
  WEBRTC_CTRL_S ctrl{};
  snprintf(ctrl.tid, sizeof ctrl.tid, "%s", tid);
  snprintf(ctrl.sub_dev_id, sizeof ctrl.sub_dev_id, "%s", sub);
  // Cuts the id to 63 characters, just as webrtc_slot_claim does, so a longer id still matches its
  // slot.
  snprintf(ctrl.sessionId, sizeof ctrl.sessionId, "%s", sid);
  snprintf(ctrl.type, sizeof ctrl.type, "%s", type);
  // Only the low byte is kept: 257 becomes 1 and 256 becomes 0.
  ctrl.value = static_cast<uint8_t>(value->valueint & 0xFF);
  const int res = webRtc_set_callback(&ctrl);
  const std::string text = webrtc_control_answer(hdr, res);
  if (!text.empty() && GetMotoMqttInstance()) MotoPublishMqttMsg(moto, kMotoProtocol, text.c_str());
}
