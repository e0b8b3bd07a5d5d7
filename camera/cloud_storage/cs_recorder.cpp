// The cloud recorder: one thread reads the main stream and the microphone from the ring buffer
// (reader slot 1) and hands the frames to the slice appender, all the time or while cloud events
// run, as the storage order says.
#include <pthread.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/mem/mem_pool.h"
#include "base/os/clock.h"
#include "base/time/service_time.h"
#include "camera/cloud_storage/cs_internal.h"
#include "camera/mqtt/camera_protocols.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_records.h"

namespace camera::cs {
namespace {

// The slice format's IV: the same for every frame (the reader of the store needs only the key).
constexpr uint8_t kFixedIv[16] = {0x5c, 0x19, 0xe2, 0xa0, 0x7b, 0x43, 0xd8, 0xf6,
                                  0xaa, 0x3e, 0x01, 0xc9, 0x7d, 0x5b, 0x2e, 0x84};
constexpr uint32_t kMaxKbps = 2048;
constexpr uint32_t kDefaultMaxFrame = 307200;
// While an order is active, the configuration is fetched again once this many seconds have passed
// since the last fetch.
constexpr uint32_t kCfgRefreshSecs = 1800;
constexpr uint32_t kNoneRetrySecs = 3600;
constexpr int kVideoChannel = 0;
constexpr int kAudioChannel = 9;
constexpr int kAnchorTries = 50;  // 1 s: the ring buffer may never reach the wanted depth
constexpr uint16_t kNoMsgId = 0xFFFF;
constexpr const char* kRestriction = "storage_restriction";
constexpr uint32_t kServiceTimeSet = 1500000000;  // below: the time since start-up

constexpr size_t kThreadStack = 1024 * 1024;

CLOUD_STORAGE_CTX_S g_ctx;
std::mutex g_life_mu;  // init and uninit; guards the thread handle
pthread_t g_thread;
bool g_thread_started = false;

// Does nothing when the sequence could not be created, so callers need no check. After an error
// entry the sequence is reset, and later entries start a new one.
void seq_entry(uint8_t id, int32_t v, bool error) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.seq) return;
  LOG_SEQ_DATA_S e;
  std::memset(&e, 0, sizeof e);
  e.id = id;
  e.type = LOG_SEQ_INT;
  e.val.i = v;
  if (error) {
    insert_error_log_seq(c.seq, &e);
    reset_log_seq(c.seq);
  } else {
    insert_log_seq(c.seq, &e);
  }
}

extern "C" void cs_error_log_seq_cb(LOG_SEQ_S* s, uint32_t, uint8_t) {
  char* text = nullptr;
  if (!s || make_log_seq_string(s, &text) != 0 || !text) {
    PR_ERR("err log is NULL");
    return;
  }
  const uint16_t id = log_serv_get_msgid();
  // The length counts the closing zero, so the receiver gets a complete C string.
  if (id != kNoMsgId) cmmod_post_msg_copy(id, text, (uint32_t)std::strlen(text) + 1);
  Free(text);
}

// Returns -1 and leaves secs alone when the value is missing or can't be parsed. The range is the
// caller's to check: a stored -1 comes out as 4294967295 and fails its upper limit.
int read_restriction(uint32_t* secs) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (iot_wd_common_read(kRestriction, &data, &len) != 0) return -1;
  // The stored bytes come with a length, while the parser takes a C string. The copy supplies the
  // closing zero and lets the database buffer be freed at once.
  std::string text((const char*)data, len);
  iot_wd_common_free_data(data);
  int32_t v = 0;
  const DB_FIELD_S f{"slice_duration", DB_INT32, &v, 4};
  if (iot_wd_utils_deserialize(text.c_str(), &f, 1) != 0) return -1;
  *secs = (uint32_t)v;
  return 0;
}

void write_restriction(uint32_t secs) {
  int32_t v = (int32_t)secs;
  const DB_FIELD_S f{"slice_duration", DB_INT32, &v, 4};
  char* text = nullptr;
  uint32_t len = 0;
  if (iot_wd_utils_serialize(&f, 1, &text, &len) != 0) return;
  if (iot_wd_common_write(kRestriction, (const uint8_t*)text, len) != 0)
    PR_ERR("write %s fail", kRestriction);
  iot_wd_utils_free(text);
}

// A ring-buffer frame copied whole into a private buffer; false when the writer overwrote it.
bool take(int channel, RING_BUFFER_NODE_S* node, std::vector<uint8_t>& buf, IPC_MEDIA_FRAME_S* f) {
  // The sequence number is read before the copy and passed to it, so a slot reused in between can
  // be told from the wanted frame. The result points into buf and holds only until the next take()
  // on that buffer.
  const uint32_t seq = node->seqNo.load();
  const uint32_t size = node->size.load();
  if (buf.size() < size) buf.resize(size);
  uint32_t len = 0;
  if (vexo_ipc_ring_buffer_copy_frame(channel, node, seq, buf.data(), (uint32_t)buf.size(), &len) !=
      0)
    return false;
  f->type = node->type.load();
  f->data = buf.data();
  f->size = len;
  f->pts = node->pts.load();
  f->timestamp = node->timestamp.load();
  return true;
}

// The recorder's own state between passes. It lives on the thread's stack and nothing else reaches
// it, so it needs no lock.
struct Thread {
  // Set to 1 when the appender did not accept a frame, so that the next pass asks for the same one
  // again, and back to 0 once a frame is accepted or lost.
  int video_retry = 0, audio_retry = 0;
  // Set in event mode after a group was closed early: the next pass then moves the reader back and
  // opens a new group.
  int pre_needed = 0;
  // Second of the newest video frame read. Groups are closed with this time rather than the clock,
  // because the reader may run behind.
  uint32_t last_video_s = 0;
  bool paused_seen = false;
  std::vector<uint8_t> vbuf, abuf, silence;

  // Gives up the current group when the reader falls too far behind the writer. Entry 20 records
  // how many seconds the pass had taken. In all-time mode the next pass opens a new group once
  // upload_state has left 2.
  void lag(uint32_t began, bool event_mode) {
    seq_num(20, (int32_t)(now_s() - began));
    __stop_cloud_storage(last_video_s);
    if (event_mode) pre_needed = 1;
  }

  // One frame to the appender; true when the pass goes on.
  bool hand(IPC_MEDIA_FRAME_S& f, int& retry, bool event_mode, uint32_t began) {
    const int r = __upload_media_frame(&f);
    if (r == 0) {
      retry = 0;
      return true;
    }
    retry = 1;
    // A full slice with the reader keeping up is the normal case: the group stays open, and the
    // same frame is offered again on the next pass to begin the next slice.
    if (r == kNewSlice && vexo_ipc_ring_buffer_if_delay(kVideoChannel, E_USER_CLOUD_STORAGE) == 0)
      return false;
    if (r == kNewSlice)
      lag(began, event_mode);
    else {
      __stop_cloud_storage(last_video_s);
      if (event_mode) pre_needed = 1;
    }
    return false;
  }

  // One turn of the recorder: it settles pause, order and configuration first, then takes at most
  // one video and one audio frame. Each early return leads back to the top, so a changed flag is
  // seen before more frames are read.
  void pass() {
    CLOUD_STORAGE_CTX_S& c = ctx();
    const uint32_t now = now_s();
    PR_TRACE("cloud storage loop time %u, enable %u, type %u", now, c.enable.load(),
             c.store_type.load());
    if (!c.enable.load()) {
      // The clean-up runs once per pause, not every 300 ms; the first pass after a resume arms it
      // again.
      if (!paused_seen) {
        paused_seen = true;
        seq_error(21, 0);
        __force_all_event_stop(now);
        if (c.upload_state == 2) __stop_cloud_storage(c.last_upload);
      }
      nap(300);
      return;
    }
    paused_seen = false;
    if (c.store_type.load() == E_CLOUD_STORE_NONE) {
      __force_all_event_stop(now);
      // Without an order the open group would never be uploaded nor closed.
      if (c.upload_state == 2) __stop_cloud_storage(last_video_s);
      // The exchange consumes the request, so one request causes one fetch. Without a request the
      // cloud is asked again after an hour with no order.
      if (c.refresh_wanted.exchange(0) || now - c.none_since.load() >= kNoneRetrySecs) {
        PR_NOTICE("active require cloud storage config");
        // Only an all-time order opens a group here; an event order waits until there is an event.
        if (__update_cloud_storage_config() == 0 && c.store_type == E_CLOUD_STORE_ALL)
          __start_cloud_storage(now);
        PR_NOTICE("new cloud type -> %u", c.store_type.load());
      }
      nap(1000);
      return;
    }
    if (c.refresh_wanted.exchange(0) || now - c.last_cfg_time.load() >= kCfgRefreshSecs) {
      const int r = __update_cloud_storage_config();
      PR_NOTICE("new cloud type -> %u", c.store_type.load());
      if (r != 0) {
        PR_ERR("fail to update cloud storage config");
        __stop_event_if_needed(now, last_video_s);
        nap(3000);
        return;
      }
      // No nap is needed: the next pass takes the branch for no order, which has its own.
      if (c.store_type == E_CLOUD_STORE_NONE) return;
    }
    const bool audio_ch = c.av.channel_enable[kAudioChannel] != 0;
    RING_BUFFER_NODE_S *video = nullptr, *audio = nullptr;
    const bool event_mode = c.store_type == E_CLOUD_STORE_EVENT;
    if (!event_mode) {
      __stop_event_if_needed(now, last_video_s);
      // The group must be open before frames are read, as the appender writes into it. If it can't
      // be opened, no frame is taken and the attempt is repeated after 3 s.
      if (c.upload_state != 2 && __start_cloud_storage(now) != 0) {
        nap(3000);
        return;
      }
      video =
          vexo_ipc_ring_buffer_get_video_frame(kVideoChannel, E_USER_CLOUD_STORAGE, video_retry);
      // With the sound off, all-time recording leaves audio out, while event recording below still
      // reads it and stores zeros instead.
      if (audio_ch && c.audio_on.load())
        audio =
            vexo_ipc_ring_buffer_get_audio_frame(kAudioChannel, E_USER_CLOUD_STORAGE, audio_retry);
      if (video) last_video_s = (uint32_t)(video->timestamp.load() / 1000);
      __start_pending_event();
    } else {
      // A group left open by all-time recording before the order changed: its rest is uploaded
      // and it is closed now, rather than dropped when the first event opens its own group. A
      // failed upload keeps it open and is tried again a little later.
      if (__no_event_in_list()) {
        nap(c.upload_state == 2 && __stop_cloud_storage(last_video_s) != 0 ? 3000 : 100);
        return;
      }
      if (pre_needed || __pre_record_needed()) {
        PR_NOTICE("get pre record av needed");
        // The reader is about to jump back in time, so the old group is closed first and earlier
        // frames don't follow later ones in it.
        if (c.upload_state == 2) __stop_cloud_storage(last_video_s);
        // The depth is counted in frames: 20 frames per second and 2 s of pre-recording give 40.
        const uint32_t back = c.av.video_fps[0] * c.pre_record.load();
        for (int i = 0;
             i < kAnchorTries && c.inited.load() &&
             vexo_ipc_ring_buffer_anchor_user(kVideoChannel, E_USER_CLOUD_STORAGE, back, 1) != 0;
             ++i)
          nap(20);
        // The frame waiting for a retry belonged to the old position; after the move, reading
        // starts at the new one.
        video_retry = 0;
        video = vexo_ipc_ring_buffer_get_video_frame(kVideoChannel, E_USER_CLOUD_STORAGE, 0);
        // The group begins at the time of the frame found by the move back, not at the current
        // time, so the pre-recorded seconds fall inside it.
        if (video && __start_cloud_storage((uint32_t)(video->timestamp.load() / 1000)) != 0) {
          nap(100);
          __stop_event_if_needed(now, last_video_s);
          pre_needed = 0;
          return;
        }
      } else {
        video =
            vexo_ipc_ring_buffer_get_video_frame(kVideoChannel, E_USER_CLOUD_STORAGE, video_retry);
      }
      if (audio_ch)
        audio =
            vexo_ipc_ring_buffer_get_audio_frame(kAudioChannel, E_USER_CLOUD_STORAGE, audio_retry);
      if (video) last_video_s = (uint32_t)(video->timestamp.load() / 1000);
      // Events are ended by the time of the frame reached, not by the clock. After a move back the
      // reader is seconds behind, and the clock would cut off the end of an event.
      __stop_event_if_needed(last_video_s, last_video_s);
      __start_pending_event();
      if (__no_event_in_list()) {
        PR_NOTICE("no event exist now, stop uploading");
        __stop_cloud_storage(last_video_s);
        nap(100);
        return;
      }
      pre_needed = 0;
    }
    if (!video && !audio) {
      nap(10);
    } else {
      IPC_MEDIA_FRAME_S f{};
      if (video) {
        if (!take(kVideoChannel, video, vbuf, &f)) {
          video_retry = 0;  // overwritten: the reader moves on
        } else if (!hand(f, video_retry, event_mode, now)) {
          return;
        }
      }
      if (audio) {
        if (take(kAudioChannel, audio, abuf, &f)) {
          // Only the data pointer is swapped. Size and timestamps stay those of the real frame, so
          // the audio track keeps its pace. The zero buffer grows to the largest frame seen and is
          // reused.
          if (!c.audio_on.load()) {
            if (silence.size() < f.size) silence.assign(f.size, 0);
            f.data = silence.data();
          }
          if (!hand(f, audio_retry, event_mode, now)) return;
        } else {
          audio_retry = 0;
        }
      }
    }
    // Checked even when both frames were accepted, since a slow upload can leave the reader behind
    // without any error.
    if (vexo_ipc_ring_buffer_if_delay(kVideoChannel, E_USER_CLOUD_STORAGE) && c.upload_state == 2)
      lag(now, event_mode);
    PR_TRACE("cloud storage loop end");
  }
};

// The recorder thread with its own stack size: 0 or the creation's error.
int start_recorder_thread() {
  pthread_attr_t attr;
  int r = pthread_attr_init(&attr);
  if (r != 0) {
    PR_ERR("pthread_attr_init failed ret[%d]", r);
    return -302;
  }
  r = pthread_attr_setstacksize(&attr, kThreadStack);
  if (r == 0) r = pthread_create(&g_thread, &attr, __thread_cloud_storage, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    PR_ERR("cloud task create failed ret[%d]", r);
    return -1;
  }
  // Set only after a successful creation, because uninit joins the handle on the strength of this
  // flag.
  g_thread_started = true;
  return 0;
}

}  // namespace

}  // namespace camera::cs

extern "C" void* __thread_cloud_storage(void*) {
  prctl(PR_SET_NAME, "cloud_storage");
  camera::cs::Thread t;
  while (camera::cs::ctx().inited.load()) t.pass();
  PR_DEBUG("free media_buffer");
  return nullptr;
}

namespace camera::cs {

CLOUD_STORAGE_CTX_S& ctx() {
  return g_ctx;
}

// The ring buffer stamps frames with the service time: groups and events follow the same clock
// (the SDK's until the service time is set).
uint32_t now_s() {
  const uint32_t t = uni_get_posix_time();
  return t > kServiceTimeSet ? t : sdk_time_s();
}

// Sleeps for ms or until inited is cleared, so that uninit need not wait out a nap of 3 s.
void nap(uint32_t ms) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::unique_lock<std::mutex> lk(c.nap_mu);
  c.nap_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !c.inited.load(); });
}

void seq_num(uint8_t id, int32_t v) {
  seq_entry(id, v, false);
}
void seq_error(uint8_t id, int32_t v) {
  seq_entry(id, v, true);
}

// Tries the stored value, then the cloud, then the stream's own key frame distance. The first two
// must lie within 3 to 60 s.
uint32_t slice_duration_of(const IPC_AV_INFO_S& av) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  uint32_t d = 0;
  if (read_restriction(&d) == 0 && d >= 3 && d <= 60) {
    PR_NOTICE("case 1 read slice duration from db %u", d);
    return d;
  }
  CLOUD_STORAGE_CFG_S cfg{};
  if (cloud_get_storage_restriction_config(&cfg) == 0) {
    // The mtu field carries the slice length in seconds. A negative one turns into a huge unsigned
    // number and so also ends up as 10.
    d = (uint32_t)cfg.mtu;
    if (d < 3 || d > 60) {
      PR_NOTICE("slice duration %u is too small or too large, use default %d", d, 10);
      d = 10;
    }
    // Once stored, this value is used at later starts without asking the cloud.
    write_restriction(d);
    std::lock_guard<std::mutex> lk(c.upload_mu);
    c.cfg.mtu = (int32_t)d;
    PR_NOTICE("case 2 get slice duration from cloud %u", d);
    return d;
  }
  // Seconds between key frames, adjusted: 40 frames at 20 per second give 2 and become 10, 160
  // give 8 and become 16, 240 give 12 and stay. A frame rate of 0 also ends in 10.
  d = av.video_fps[0] ? av.video_gop[0] / av.video_fps[0] : 0;
  if (d < 6)
    d = 10;
  else if (d < 10)
    d *= 2;
  PR_NOTICE("case 3 use default slice duration %u", d);
  return d;
}

// Buffers that already exist are kept. On failure nothing is freed here; init calls
// release_buffers() for that.
int prepare_buffers(const IPC_AV_INFO_S& av) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.enc) {
    const int m = vexo_ipc_ring_buffer_get_max_frame_size();
    c.enc_size = m < 0 ? kDefaultMaxFrame : (uint32_t)m;
    // Leaves one AES block of room beyond the largest frame.
    c.enc = (uint8_t*)std::malloc(c.enc_size + 16);
    if (!c.enc) return -3;
  }
  if (!c.buf) {
    c.slice_duration = slice_duration_of(av);
    // Bytes for one slice plus a spare second: 1024 kbit/s and 10 s give 131072 * 11 = 1441792.
    // The cast comes first so that the product is formed in 64 bits.
    uint64_t cap = (uint64_t)av.video_bitrate[0] * 1024 / 8 * (c.slice_duration + 1);
    if (av.channel_enable[kAudioChannel])
      cap += (uint64_t)av.audio_sample[kAudioChannel] * av.audio_databits[kAudioChannel] / 8 *
             (c.slice_duration + 1);
    c.buf = (uint8_t*)std::malloc(cap);
    if (!c.buf) {
      PR_ERR("fail to malloc buffer for cloud storage size %llu. [bitrate %u, slice_duration %u]",
             (unsigned long long)cap, av.video_bitrate[0], c.slice_duration);
      return -3;
    }
    c.cap = (uint32_t)cap;
    c.used = 0;
    PR_NOTICE("cloud storage seize %u bytes memory for media data, each slice %u seconds", c.cap,
              c.slice_duration);
  }
  return 0;
}

// The recorder thread must have ended, or never started, since it works in these buffers. Pointers
// and sizes are cleared so that the next init allocates anew.
void release_buffers() {
  CLOUD_STORAGE_CTX_S& c = ctx();
  std::free(c.buf);
  std::free(c.enc);
  std::free(c.held);
  c.buf = c.enc = c.held = nullptr;
  c.held_used = 0;
  c.cap = c.used = c.enc_size = 0;
}

}  // namespace camera::cs

using namespace camera::cs;

int vexo_ipc_cloud_storage_init(IPC_AV_INFO_S* av, CLOUD_STORAGE_OPS_S* ops) {
  PR_NOTICE("init cloud storage begin");
  if (!av || !ops) {
    PR_ERR("invalid param");
    return -2;
  }
  if (av->video_bitrate[0] > kMaxKbps) {
    PR_ERR("main video stream bitrate too big: %u", av->video_bitrate[0]);
    return -2;
  }
  // Held to the end of init. The recorder thread never takes this lock, so uninit can join it
  // while holding the same lock.
  std::lock_guard<std::mutex> life(g_life_mu);
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (c.inited.load()) {
    PR_ERR("cloud storage already inited");
    return -1;
  }
  // The sequence outlives uninit and is reused by the next init. Failing to create it only turns
  // these log entries off.
  if (!c.seq && create_log_seq("cloud_storage", cs_error_log_seq_cb, &c.seq) != 0) {
    PR_ERR("create log seq for cloud storage fail..%d", -1);
    c.seq = nullptr;
  }
  std::memcpy(c.iv, kFixedIv, sizeof c.iv);
  c.ops = *ops;
  if (c.ops.init) c.ops.init();
  __check_md5_encrypt_key();
  aes_hw_ctx_create(&c.aes, c.key);
  c.av = *av;
  if (prepare_buffers(c.av) != 0) {
    release_buffers();
    return -3;
  }
  // A failure here doesn't stop init, because the recorder thread fetches the configuration again
  // later.
  const int r = __update_cloud_storage_config();
  if (r != 0 && r != kStoreNone) PR_ERR("update cloud storage config fail");
  __reset_event_list();
  c.pre_record = 2;
  c.audio_on = 1;
  c.enable = 1;
  c.upload_state = 0;
  // Must be set before the thread starts, as its loop ends as soon as it reads 0.
  c.inited = 1;
  if (const int tr = start_recorder_thread(); tr != 0) {
    c.inited = 0;
    release_buffers();
    return tr;
  }
  // Registered last, so order changes and events arrive only when the state above is ready.
  vexo_ipc_set_cloud_storage_order_cb(__cloud_storage_order_change_callback);
  vexo_ipc_set_cloud_storage_event_cb(__cloud_storage_iot_event_trigger_callback);
  uint32_t on = 1;
  vexo_ipc_skill_enable(E_SKILL_CLOUD_STORAGE, &on);
  PR_NOTICE("init cloud storage success");
  return 0;
}

void vexo_ipc_cloud_storage_uninit(void) {
  std::lock_guard<std::mutex> life(g_life_mu);
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.inited.load()) return;
  PR_NOTICE("uninit begin");
  {
    // Cleared under the nap lock: otherwise the change could fall between a nap's test and its
    // wait, and the wake-up would be lost.
    std::lock_guard<std::mutex> lk(c.nap_mu);
    c.inited = 0;
    c.enable = 0;
  }
  c.nap_cv.notify_all();
  if (g_thread_started) {
    // From here on this thread alone handles the events and the open group, and the buffers, still
    // needed for the last upload, can be released at the end.
    pthread_join(g_thread, nullptr);
    g_thread_started = false;
  }
  vexo_ipc_set_cloud_storage_order_cb(nullptr);
  vexo_ipc_set_cloud_storage_event_cb(nullptr);
  __force_all_event_stop(now_s());
  // The open group is uploaded and closed rather than dropped unannounced.
  if (c.upload_state == 2) __stop_cloud_storage(c.last_append ? c.last_append : now_s());
  c.upload_state = 0;
  aes_hw_ctx_destroy(&c.aes);
  release_buffers();
  PR_NOTICE("uninit done");
}

// Only clears the flag. The recorder thread ends the events and closes the group itself on its
// next pass.
void vexo_ipc_cloud_storage_pause(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.inited.load()) {
    PR_ERR("cloud storage not inited");
    return;
  }
  if (c.enable.exchange(0) == 0)
    PR_NOTICE("cloud storage is already disabled now");
  else
    PR_NOTICE("pause cloud storage done");
}

void vexo_ipc_cloud_storage_resume(void) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.inited.load()) {
    PR_ERR("cloud storage not inited");
    return;
  }
  if (c.enable.exchange(1) == 1)
    PR_NOTICE("cloud storage is already enabled now");
  else
    PR_NOTICE("resume cloud storage done");
}

void vexo_ipc_cloud_storage_set_audio_stat(int on) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.inited.load()) {
    PR_ERR("cloud storage not inited");
    return;
  }
  c.audio_on = on ? 1 : 0;
}

// Returns -2 for a value out of range and -1 when the recorder or ring buffer isn't ready. Each
// init sets the time back to 2 s, so it has to be set again afterwards.
int vexo_ipc_cloud_storage_set_pre_record_time(int secs) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (secs < 0) {
    PR_ERR("pre_record_time error：%d", secs);
    return -2;
  }
  if (!c.inited.load()) {
    PR_ERR("cloud storage not inited");
    return -1;
  }
  const int max = vexo_ipc_ring_buffer_get_max_buf_secs();
  if (max < 0) {
    PR_ERR("ringbuf not inited, can't set cloud pre record");
    return -1;
  }
  // Keeps two seconds of the ring buffer free: with 10 s of buffer, at most 8 s are accepted.
  if (secs > max - 2) {
    PR_ERR(
        "pre_record too long, pre record %d seconds, ringbuf max :%d seconds. valid size[0 ~ "
        "(ringbuf_max -2)]",
        secs, max);
    return -2;
  }
  c.pre_record = (uint32_t)secs;
  return 0;
}

CLOUD_STORE_TYPE_E vexo_ipc_cloud_storage_get_store_type(void) {
  return (CLOUD_STORE_TYPE_E)ctx().store_type.load();
}
