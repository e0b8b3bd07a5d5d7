// WebRTC slots: one thread per session pumps the ring buffer's sub stream and audio into it and
// drains talk-back.
#include "p2p/webrtc/webrtc_bridge.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log/log.h"
#include "camera/g711/g711.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "cloud/mqtt/moto_mqtt.h"
#include "p2p/webrtc/webrtc_internal.h"
#include "p2plib/rtc/rtc_api.h"

namespace {

// Serves both as the ring buffer channel for sound and as the index into the codec and sample-rate
// tables in av.
constexpr int kAudioChannel = 9;
constexpr int kAudioBuf = WEBRTC_AUDIO_BUF;
constexpr int kTalkBuf = 1024;
constexpr size_t kSlotStack = 1024 * 1024;
constexpr uint32_t kSkillWebrtcValue = 3;
// Starting size of the video buffer when the ring buffer reports no positive maximum; copy_node
// enlarges it if a frame needs more.
constexpr uint32_t kFrameFallback = 512 * 1024;

enum { NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8 };

// Frames are copied out of the ring buffer whole, so a frame the writer overwrites midway is never
// sent.
bool copy_node(int channel, RING_BUFFER_NODE_S* node, std::vector<uint8_t>& buf, uint32_t* len,
               uint32_t* seq_out = nullptr) {
  // Read once, before the copy, so that the copy and the caller's seq_out refer to the same frame
  // even if the writer reuses the node.
  const uint32_t seq = node->seqNo;
  if (seq_out) *seq_out = seq;
  // Grows and does not shrink, so later frames mostly reuse the memory. The copy is told the
  // buffer's real size.
  if (buf.size() < node->size) buf.resize(node->size);
  return vexo_ipc_ring_buffer_copy_frame(channel, node, seq, buf.data(),
                                         static_cast<uint32_t>(buf.size()), len) == 0;
}

}  // namespace

int webrtc_encode_audio(uint32_t codec, uint32_t rate, const uint8_t* in, uint32_t len,
                        uint8_t out[kAudioBuf]) {
  unsigned int out_len = 0;
  if (codec == IPC_AUDIO_CODEC_PCM) {
    // The output holds 1600 codes: longer input is cut to what fits.
    if (rate == 8000) {
      // Two bytes of 16-bit PCM make one code, so 640 bytes become 320 codes and at most 3200
      // bytes are used.
      vexo_g711_encode(G711_TYPE_ULAW, in, std::min<uint32_t>(len, 2 * kAudioBuf), out, &out_len);
    } else if (rate == 16000) {
      // Four input bytes make one code, as the 16 kHz sound is brought down to 8 kHz: 640 bytes
      // become 160 codes.
      vexo_g711_encode_16K(G711_TYPE_ULAW, in, std::min<uint32_t>(len, 4 * kAudioBuf), out,
                           &out_len);
    } else {
      PR_ERR("sample not support(%d)", static_cast<int>(rate));
      // Not fatal to the session: pack_audio passes the -1 on, and the session loop ends only on
      // -2.
      return -1;
    }
  } else if (codec == IPC_AUDIO_CODEC_G711U) {
    out_len = std::min<uint32_t>(len, kAudioBuf);
    memcpy(out, in, out_len);
  } else {
    // Other codecs cannot be carried as PCMU: a frame of mu-law silence keeps the clock going.
    out_len = std::min<uint32_t>(len, kAudioBuf);
    // 0xFF is the mu-law code for a zero sample; zero bytes would be a loud level instead.
    memset(out, 0xFF, out_len);
  }
  return static_cast<int>(out_len);
}

int webrtc_video_frame_type(WEBRTC_SESSION_S* slot, const uint8_t* d, uint32_t len) {
  if (len <= 4) {
    // No NAL header to read: the frame is skipped.
    PR_ERR("data len too short %d", static_cast<int>(len));
    return -1;
  }
  if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1)
    PR_ERR("nalu header error, %d %d %d %d", d[0], d[1], d[2], d[3]);
  // The low five bits of the H.264 NAL header are the type: 0x67 gives 7 (SPS), 0x65 gives 5
  // (IDR), 0x61 gives 1, an ordinary picture.
  const int nal = d[4] & 0x1F;
  // Until the first SPS, other frames are refused, since a decoder cannot use them without
  // parameter sets. Setting sps_sent also lets pack_audio begin.
  if (slot->sps_sent.load() != 1) {
    if (nal != NAL_SPS) return -1;  // a picture starts at its parameter sets
    slot->sps_sent = 1;
    PR_INFO("video get sps pps info...");
    return RTC_FRAME_VIDEO_KEY;
  }
  return (nal == NAL_IDR || nal == NAL_SPS || nal == NAL_PPS) ? RTC_FRAME_VIDEO_KEY
                                                              : RTC_FRAME_VIDEO;
}

namespace {

// Returns 0 before the picture has started, -1 when there is nothing to send and -2 when the push
// fails; only the last ends the session.
int pack_audio(WEBRTC_SESSION_S* slot, std::vector<uint8_t>& frame) {
  WEBRTC_MGR_S& m = webrtc_mgr();
  if (slot->sps_sent.load() != 1) return 0;
  // Each slot reads under its own number, so sessions do not move one another's position in the
  // ring buffer. pack_video uses the same number on its channel.
  const int reader = E_USER_WEBRTC_USER + slot->index;
  RING_BUFFER_NODE_S* node = vexo_ipc_ring_buffer_get_audio_frame(kAudioChannel, reader, 0);
  if (!slot->audio_started.load()) {
    PR_INFO("get first audio, channel(%d)", kAudioChannel);
    if (node) PR_INFO("first audio pts(%llu)", static_cast<unsigned long long>(node->pts.load()));
    slot->audio_started = 1;
  }
  uint32_t len = 0;
  if (!node || node->size == 0 || !copy_node(kAudioChannel, node, frame, &len) || len == 0)
    return -1;
  uint8_t out[kAudioBuf] = {};
  const int out_len = webrtc_encode_audio(m.av.audio_codec[kAudioChannel],
                                          m.av.audio_sample[kAudioChannel], frame.data(), len, out);
  if (out_len < 0) return -1;
  rtc_frame_t f{};
  // The frame borrows a local buffer that is gone once this function returns.
  f.data = out;
  f.len = static_cast<uint32_t>(out_len);
  f.size = kAudioBuf;
  f.pts = node->pts;
  f.ts = node->timestamp;
  f.type = RTC_FRAME_AUDIO;
  const int r = vexo_p2p_rtc_push_frame(slot->handle, &f);
  if (r < 0) {
    PR_ERR("send audio frame failed, ret = %d", r);
    return -2;
  }
  return r;
}

// Returns -1 when no frame could be read, 0 when one was read but skipped, and -2 when the push
// fails. The session loop waits longer only after -1.
int pack_video(WEBRTC_SESSION_S* slot, std::vector<uint8_t>& frame) {
  // Anything but 1 falls back to channel 0.
  const int channel = slot->video_channel.load() == 1 ? 1 : 0;
  const int reader = E_USER_WEBRTC_USER + slot->index;
  RING_BUFFER_NODE_S* node;
  if (!slot->video_started.load()) {
    // Used for the first read of a session only; later passes go on with
    // vexo_ipc_ring_buffer_get_video_frame.
    node = vexo_ipc_ring_buffer_get_pre_video_frame(channel, reader, 1);
    PR_INFO(channel == 1 ? "get second video, channel(%d)" : "get first video, channel(%d)",
            channel);
    slot->video_started = 1;
  } else {
    node = vexo_ipc_ring_buffer_get_video_frame(channel, reader, 0);
  }
  // seq comes from the copy, so the audio sync below is tied to the very frame that was copied.
  uint32_t len = 0, seq = 0;
  if (!node || node->size == 0 || !copy_node(channel, node, frame, &len, &seq) || len == 0)
    return -1;
  // Has to be read before webrtc_video_frame_type, which sets sps_sent on the first SPS; read
  // afterwards, the sound would not be lined up with the picture.
  const bool picture_started = slot->sps_sent.load() == 1;
  const int type = webrtc_video_frame_type(slot, frame.data(), len);
  if (type < 0) return 0;
  if (!picture_started) {
    // The sound starts where the picture does: the first audio packet appended after this frame.
    // The reader slot may still stand where an earlier session of this slot left it.
    if (vexo_ipc_ring_buffer_sync_audio_to_video(channel, reader, node, seq) != 0)
      vexo_ipc_ring_buffer_clean_user_state(kAudioChannel, reader);
  }
  rtc_frame_t f{};
  f.data = frame.data();
  f.len = len;
  f.size = len;
  f.pts = node->pts;
  f.ts = node->timestamp;
  f.type = static_cast<uint32_t>(type);
  const int r = vexo_p2p_rtc_push_frame(slot->handle, &f);
  if (r < 0) {
    PR_ERR("send video frame failed, ret = %d", r);
    return -2;
  }
  return r;
}

int recv_audio(int handle) {
  WEBRTC_MGR_S& m = webrtc_mgr();
  uint8_t buf[kTalkBuf] = {};
  rtc_frame_t f{};
  f.data = buf;
  f.size = sizeof buf;
  const int n = vexo_p2p_rtc_recv_frame(handle, &f);
  // Without a callback the packet has still been taken off the session, so talk-back data does not
  // pile up.
  if (n <= 0 || !m.audio_cb) return n;
  TRANSFER_AUDIO_FRAME_S a{};
  a.audio_codec = IPC_AUDIO_CODEC_G711U;
  a.audio_sample = 8000;
  a.audio_databits = 16;
  a.audio_channel = 1;
  // Points to a local buffer: the callback has to copy what it wants to keep.
  a.p_audio_buf = buf;
  a.buf_len = static_cast<uint32_t>(n);
  m.audio_cb(&a, WEBRTC_CLIENT);
  return n;
}

// Runs on the session's own thread and undoes the session in order: talk-back, RTC session, slot,
// and last the event to the application.
void end_session(WEBRTC_SESSION_S* slot) {
  WEBRTC_MGR_S& m = webrtc_mgr();
  {
    MutexGuard g(m.mutex);
    // Only the slot that owns the speaker may stop it; another session's talk-back goes on. The
    // mutex keeps the owner from changing between the test and the stop.
    if (m.speaker_on && m.speaker_owner == static_cast<uint32_t>(slot->index)) {
      TRANS_EVENT_SPEAKER_S arg{WEBRTC_KIND};
      const int r = m.event_cb ? m.event_cb(TRANS_SPEAKER_STOP, &arg) : 0;
      m.speaker_on = 0;
      PR_INFO("rtc close,TRANS_SPEAKER_STOP return %d", r);
    }
  }
  vexo_p2p_rtc_close(slot->handle, WEBRTC_CLOSE_REASON);
  if (m.init.session_end) m.init.session_end(m.init.user, 0, 0);
  // The slot can be claimed by a new session from here on, so its handle must already be closed
  // and nothing below may touch it.
  webrtc_slot_release(slot);
  TRANS_EVENT_CLIENT_KIND_S ev{WEBRTC_CLIENT, WEBRTC_KIND};
  if (m.event_cb) m.event_cb(TRANS_LIVE_VIDEO_STOP, &ev);
  PR_INFO("end___");
}

}  // namespace

int vexo_ipc_webrtc_init(const WEBRTC_INIT_S* init) {
  PR_INFO("begin___");
  WEBRTC_MGR_S& m = webrtc_mgr();
  // The structure is copied, so the caller may drop it, but whatever user points to must outlive
  // the sessions. A null init keeps the earlier settings.
  if (init) m.init = *init;
  uint32_t v = kSkillWebrtcValue;
  vexo_ipc_skill_enable(E_SKILL_WEBRTC, &v);
  PR_INFO("end___");
  return 0;
}

int vexo_ipc_webrtc_audio_init(TRANSFER_RECV_AUDIO_CB audio_cb, TRANSFER_EVENT_CB event_cb,
                               const IPC_AV_INFO_S* av) {
  PR_INFO("begin___");
  WEBRTC_MGR_S& m = webrtc_mgr();
  m.audio_cb = audio_cb;
  m.event_cb = event_cb;
  if (av) m.av = *av;
  PR_INFO("--audio-:%d,format:%d", m.av.audio_sample[kAudioChannel],
          m.av.audio_codec[kAudioChannel]);
  PR_INFO("end___ audiocbk_hdl(%p)", reinterpret_cast<void*>(audio_cb));
  MOTO_MQTT_S* moto = GetMotoMqttInstance();
  if (!moto) return -1;
  const int r = MotoModuleRegist("webrtc", vexo_ipc_webrtc_parse);
  if (r != 0) return r;
  // Created once. A repeated call keeps the mutex, because session threads may be using it.
  if (!m.mutex && CreateMutexAndInit(&m.mutex) != 0) {
    PR_ERR("CreateMutexAndInit failed");
    return -1;
  }
  return 0;
}

int vexo_ipc_webrtc_create_session(int handle, const char* session_id) {
  PR_INFO("begin___, id: %d", handle);
  WEBRTC_MGR_S& m = webrtc_mgr();
  if (m.private_mode.load()) {
    PR_ERR("end___,id: %d, in private mode!", handle);
    return -1;
  }
  // No failure from here on closes the RTC handle; with a result of -1 it is still the caller's.
  WEBRTC_SESSION_S* slot = webrtc_slot_claim(handle, session_id);
  if (!slot) return -1;
  // Private mode switched on since the check above: its stop may have passed this slot by.
  if (m.private_mode.load()) {
    webrtc_slot_release(slot);
    PR_ERR("end___,id: %d, in private mode!", handle);
    return -1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSlotStack);
  // Nobody joins the thread: it closes its session and gives the slot back by itself.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int r = pthread_create(&t, &attr, vexo_ipc_webrtc_session_proc, slot);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // No thread exists to release the slot, so it is given back here.
    webrtc_slot_release(slot);
    return -1;
  }
  PR_INFO("end___, index: %d, channel: %d ,sessionid:%s", slot->index, slot->video_channel.load(),
          slot->session_id);
  return 0;
}

void* vexo_ipc_webrtc_session_proc(void* arg) {
  auto* slot = static_cast<WEBRTC_SESSION_S*>(arg);
  WEBRTC_MGR_S& m = webrtc_mgr();
  PR_INFO("begin___, (%d)", slot->handle);
  // Linux allows 15 characters and a NUL in a thread name; snprintf cuts to that, as a longer name
  // would be refused.
  char name[16];
  snprintf(name, sizeof name, "sess%d", slot->handle);
  pthread_setname_np(pthread_self(), name);
  if (m.init.start_check && m.init.start_check(m.init.user, 0, 0) != 0) {
    // A refused session must not keep its slot nor its RTC session.
    PR_INFO("end___, no need to start webrtc server!");
    vexo_p2p_rtc_close(slot->handle, WEBRTC_CLOSE_REASON);
    webrtc_slot_release(slot);
    // The listener announced this session's start: the application counts it until its stop.
    TRANS_EVENT_CLIENT_KIND_S ev{WEBRTC_CLIENT, WEBRTC_KIND};
    if (m.event_cb) m.event_cb(TRANS_LIVE_VIDEO_STOP, &ev);
    return nullptr;
  }
  // A stop asked while the thread was starting has cleared the mark: the session ends at once.
  uint8_t starting = WEBRTC_SLOT_STARTING;
  // Changes the mark only if it still says starting; a plain store would overwrite the stop and
  // leave the session running.
  if (!slot->running.compare_exchange_strong(starting, WEBRTC_SLOT_RUNNING)) {
    PR_INFO("stopped while starting, (%d)", slot->handle);
    end_session(slot);
    return nullptr;
  }
  slot->speaker = 1;
  WEBRTC_CTRL_S ctrl{};
  snprintf(ctrl.sessionId, sizeof ctrl.sessionId, "%s", slot->session_id);
  ctrl.value = 1;
  // If this fails, the session still sends picture and sound, but the loop below does not read
  // talk-back.
  if (webRtc_set_audio(&ctrl) != 0) slot->speaker = 0;
  const int frame_cap = vexo_ipc_ring_buffer_get_max_frame_size();
  std::vector<uint8_t> video(frame_cap > 0 ? static_cast<size_t>(frame_cap) : kFrameFallback),
      audio(4096);
  while (slot->running.load() == WEBRTC_SLOT_RUNNING) {
    // Sound and picture take turns, at most one frame of each per pass. Missing sound is no reason
    // to wait or stop.
    if (pack_audio(slot, audio) == -2) break;
    const int v = pack_video(slot, video);
    if (v == -2) break;
    bool owner = false;
    {
      MutexGuard g(m.mutex);
      // Ownership is copied under the lock and the lock released before receiving, so a slow
      // receive does not hold up other sessions.
      owner = m.speaker_on && m.speaker_owner == static_cast<uint32_t>(slot->index);
    }
    if (slot->speaker.load() && owner) {
      const int n = recv_audio(slot->handle);
      // Small packets are read several at a time so they keep up with the sender. At one byte per
      // sample and 8000 samples a second, 80 bytes are 10 ms and bring three more reads, 160 bytes
      // are 20 ms and bring one; larger or failed reads bring none.
      const int more = (n >= 1 && n <= 80) ? 3 : (n >= 81 && n <= 160) ? 1 : 0;
      for (int i = 0; i < more; i++) recv_audio(slot->handle);
    }
    // Without a new video frame the thread rests 10 ms; otherwise only 10 microseconds, so that
    // waiting frames go out quickly.
    usleep(v == -1 ? 10000 : 10);
  }
  end_session(slot);
  return nullptr;
}

// Only marks the slots and returns without waiting. Each thread sees the mark at its next pass and
// runs end_session itself, so sessions may still be closing after this returns.
int vexo_ipc_webrtc_stop(void) {
  PR_INFO("begin___");
  // Slots still starting are stopped too: their threads see it as they start.
  for (WEBRTC_SESSION_S& s : webrtc_mgr().slots) s.running = WEBRTC_SLOT_STOPPED;
  PR_INFO("end___");
  return 0;
}

int vexo_ipc_webrtc_set_private_mode(int on) {
  // Set before the stop. A session being created meanwhile either has its slot marked by the stop
  // or meets the mode at its second check. Switching the mode off restarts nothing.
  webrtc_mgr().private_mode = on ? 1 : 0;
  if (on) vexo_ipc_webrtc_stop();
  return 0;
}

int vexo_ipc_webrtc_alive_cnt(int* count) {
  if (!count) {
    PR_ERR("input param error");
    return -2;
  }
  // Counts claimed slots, so sessions still starting and those stopped but not yet released are
  // included.
  int n = 0;
  for (WEBRTC_SESSION_S& s : webrtc_mgr().slots)
    if (s.in_use.load()) n++;
  *count = n;
  return 0;
}
