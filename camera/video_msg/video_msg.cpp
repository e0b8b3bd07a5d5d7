// Doorbell video messages: the "video_msg" thread collects a few seconds from the ring buffer in
// one RAM buffer (I frames and audio encrypted), then sends snapshot and media as one generic
// notification. Also the doorbell answers of the phone (MQTT 308).
#include "camera/video_msg/video_msg.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "camera/encryptor/aes_cbc.h"
#include "camera/frame_record/frame_record.h"
#include "camera/mqtt/camera_protocols.h"
#include "camera/notify/notify.h"
#include "camera/notify/notify_upload.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/skills/skills.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/port/sdk_port.h"
#include "platform/byte_order.h"

namespace {

namespace fr = camera::frame_record;

// Records one message at a time on a single thread. __leave_video_msg allocates the buffers,
// stores the picture and moves the state from idle to recording; the thread then pulls frames from
// the ring buffer until time or space runs out, which moves it to uploading; after the upload it
// frees the buffers and goes back to idle. All this lives in g_msg, whose mutex guards the buffers
// and each state change. Init must come before a message, and uninit joins the thread before
// freeing. Doorbell answers take their own path, through g_action_cb.
constexpr int kVideoChannel = 0;
constexpr int kAudioChannel = 9;
constexpr int kUser = E_USER_DOORBELL;
// Returned by the append once it has switched the state to uploading; the frame in hand is then
// not stored.
constexpr int kErrStop = -112;
constexpr uint32_t kAesPad = 16;
// A record head and the cipher's growth: what a frame may need beyond its own bytes.
constexpr uint32_t kRecordSlack = fr::kHeadSize + kAesPad;

enum State : uint32_t { kIdle = 0, kRecording = 1, kUploading = 2 };

struct VideoMsg {
  std::atomic<uint32_t> inited{0};
  std::mutex mutex;  // buffers and state
  uint8_t* media_buf = nullptr;
  uint32_t media_buf_size = 0;
  uint32_t media_len = 0;
  uint8_t* pic_buf = nullptr;
  uint32_t pic_len = 0;
  uint32_t pic_buf_size = VIDEO_MSG_PIC_MAX;
  uint32_t frame_count = 0;
  uint32_t max_seconds = 0;
  VIDEO_MSG_TYPE_E type = MSG_BOTH;
  uint32_t event = NOTIFICATION_NAME_MESSAGE;
  IPC_AV_INFO_S av_info{};
  // Atomic so that the thread loop and video_msg_state can read it without the lock; each change
  // is still made with the mutex held.
  std::atomic<uint32_t> state{kIdle};
  uint32_t start_time = 0;
  pthread_t thread{};
  // Sixteen key bytes and a closing zero; the cipher call and the notification take only the
  // sixteen.
  char key[17] = {};
  uint8_t iv[16] = {};
  // Recorder thread only.
  bool have_i_frame = false;
  // Separate flags, because 0 is a possible sequence number and cannot stand for "nothing sent
  // yet".
  bool have_last_video = false, have_last_audio = false;
  uint32_t last_video_seq = 0, last_audio_seq = 0;
  std::vector<uint8_t> frame;  // one frame copied out of the ring buffer
};

VideoMsg g_msg;
std::atomic<VIDEO_MSG_DOORBELL_ACTION_CB> g_action_cb{nullptr};

bool has_video(VIDEO_MSG_TYPE_E t) {
  return t == MSG_BOTH || t == MSG_VIDEO_ONLY;
}
// The message type alone is not enough: the audio channel must be enabled too, or the message is
// sized and recorded without sound.
bool has_audio(const VideoMsg& m) {
  return (m.type == MSG_BOTH || m.type == MSG_AUDIO_ONLY) &&
         m.av_info.channel_enable[kAudioChannel];
}

// Sequence numbers wrap: a is older than or equal to b when it lies at most half the range back.
bool seq_not_after(uint32_t a, uint32_t b) {
  // The unsigned difference is read as signed. With a = 5 and b = 0xFFFFFFFE it is 7, so a counts
  // as newer although its number is smaller; swapped, it is -7 and the answer is true.
  return static_cast<int32_t>(a - b) <= 0;
}

// Counts one second more than the recording limit, as headroom for the header and record heads. A
// bit rate in kbit/s times 128 is bytes per second: 10 seconds at 1024 give 11 * 1024 * 128 =
// 1441792 bytes, and 16-bit audio at 8000 samples adds 11 * 16000 = 176000. The factor secs is 64
// bits wide and comes first, so the products are not cut to 32 bits.
uint32_t buffer_size(const VideoMsg& m) {
  const uint64_t secs = m.max_seconds + 1ull;
  uint64_t size = 0;
  if (has_video(m.type)) size += secs * m.av_info.video_bitrate[kVideoChannel] * 128u;
  if (has_audio(m))
    size +=
        secs * m.av_info.audio_sample[kAudioChannel] * m.av_info.audio_databits[kAudioChannel] / 8u;
  return static_cast<uint32_t>(size);
}

// Runs once recording has ended, since the frame count is final only then. It fills the 56 bytes
// that the first append left free: ten 32-bit fields up to offset 40, then the 16-byte IV. For an
// audio-only message the video fields stay zero.
void write_header(VideoMsg& m) {
  uint8_t* h = m.media_buf;
  std::memset(h, 0, VIDEO_MSG_HEAD_SIZE);
  const IPC_AV_INFO_S& av = m.av_info;
  plat::put_le32(h, 1);
  if (has_video(m.type)) {
    plat::put_le32(h + 4, av.video_codec[kVideoChannel]);
    plat::put_le32(h + 8, av.video_fps[kVideoChannel]);
    plat::put_le32(h + 12, av.video_width[kVideoChannel]);
    plat::put_le32(h + 16, av.video_height[kVideoChannel]);
    plat::put_le32(h + 20, m.frame_count);
  }
  plat::put_le32(h + 24, av.audio_codec[kAudioChannel]);
  plat::put_le32(h + 28, av.audio_databits[kAudioChannel]);
  plat::put_le32(h + 32, av.audio_channel[kAudioChannel]);
  plat::put_le32(h + 36, av.audio_sample[kAudioChannel]);
  std::memcpy(h + 40, m.iv, sizeof m.iv);
}

// A fresh key and IV for every message, both from the kernel's CSPRNG; the IV travels in the
// header, so the receiver needs nothing fixed.
void new_message_key(VideoMsg& m) {
  __gen_random_key16(m.key);
  m.key[16] = 0;
  sdk_random_bytes(m.iv, sizeof m.iv);
}

// Appends one frame of the ring buffer (node handed out with seq). 0; -1 skipped; -3 no memory;
// -112 the message is complete (state now uploading).
int __append_media_frame(VideoMsg& m, int channel, RING_BUFFER_NODE_S* node, uint32_t seq) {
  // Type and size are read before the copy, while the ring buffer may still reuse the node; the
  // length check after the copy catches a size that no longer fits.
  const uint32_t type = node->type.load();
  const uint32_t size = node->size.load();
  const uint64_t ts = node->timestamp.load();
  PR_TRACE("upload frame type %d, timestamp %lld", static_cast<int>(type),
           static_cast<long long>(ts));
  std::lock_guard lock(m.mutex);
  if (!m.media_buf) return -1;
  const uint32_t now = sdk_time_s();
  // A zero length marks a message without frames. The first append reserves the header and starts
  // the clock, so the seconds count from the first frame and not from the request. Even if this
  // frame is then skipped, the length is no longer zero and the thread goes on with next_pass.
  if (m.media_len == 0) {
    m.media_len = VIDEO_MSG_HEAD_SIZE;
    m.frame_count = 0;
    m.start_time = now;
    m.have_i_frame = false;
  }
  // With a start at 1000 and a limit of 10, the frame handled at 1010 ends the message. The first
  // comparison keeps a clock that was set back from wrapping the subtraction into a huge elapsed
  // time. The test runs only when a frame arrives.
  if (now >= m.start_time && now - m.start_time >= m.max_seconds) {
    PR_NOTICE("STOP because of timeout");
    m.state = kUploading;
    return kErrStop;
  }
  // Reserves the record head and 16 bytes of cipher growth for plain frames as well, so nothing
  // written below can pass the end of the buffer. The sum is made in 64 bits so that a large size
  // cannot wrap.
  if (uint64_t(m.media_len) + size + kRecordSlack >= m.media_buf_size) {
    PR_NOTICE("memory insufficient to buffer data[%u + %u > %u]", m.media_len, size,
              m.media_buf_size);
    m.state = kUploading;
    return kErrStop;
  }
  const bool encrypt = type == E_VIDEO_I_FRAME || type == E_AUDIO_FRAME;
  if (type == E_VIDEO_PB_FRAME && !m.have_i_frame) {
    PR_DEBUG("P frame arrive before I frame, skip");
    return -1;
  }
  // The payload goes in behind a gap for its head. A plain frame is copied straight there; one to
  // be encrypted goes through m.frame first, and the cipher writes its output to the gap's end.
  uint8_t* at = m.media_buf + m.media_len + fr::kHeadSize;
  uint8_t* dst = at;
  if (encrypt) {
    try {
      m.frame.resize(size);
    } catch (const std::bad_alloc&) {
      PR_ERR("aes out buffer malloc error!");
      return -3;
    }
    dst = m.frame.data();
  }
  uint32_t len = 0;
  // media_len has not moved yet, so a dropped frame leaves no trace: the next one overwrites its
  // bytes.
  if (vexo_ipc_ring_buffer_copy_frame(channel, node, seq, dst, size, &len) != 0 || len != size) {
    PR_WARN("frame seq %u overwritten while it was copied, dropped", seq);
    return -1;
  }
  uint32_t stored = size;
  if (encrypt && OpensslAES_CBC128_encrypt(dst, size, at, &stored,
                                           reinterpret_cast<const uint8_t*>(m.key), m.iv) != 0) {
    PR_ERR("encrypt frame fail");
    return -1;
  }
  // The head carries the stored length, after encryption, because a reader needs it to step to the
  // next record.
  const MEDIA_FRAME_HEAD_S head{type, stored, ts, node->pts.load()};
  fr::encode_head(head, m.media_buf + m.media_len);
  m.media_len += fr::kHeadSize + stored;
  if (type == E_VIDEO_I_FRAME) m.have_i_frame = true;
  // Counts video frames only; write_header later puts this number in the header.
  if (type != E_AUDIO_FRAME) ++m.frame_count;
  return 0;
}

// Appends a node and remembers it for the next message's overlap test; the append's result.
int append_node(VideoMsg& m, int channel, RING_BUFFER_NODE_S* node) {
  // Taken before the append reads the node's other fields, so the copy can be checked against the
  // frame first seen here.
  const uint32_t seq = node->seqNo.load();
  const int r = __append_media_frame(m, channel, node, seq);
  // Only a stored frame moves the marks; a skipped or refused one may still be picked for the next
  // message.
  if (r == 0) {
    if (channel == kVideoChannel) {
      m.last_video_seq = seq;
      m.have_last_video = true;
    } else {
      m.last_audio_seq = seq;
      m.have_last_audio = true;
    }
  }
  return r;
}

// The first frames of a message: the newest I frame (and audio packet) not already sent with
// the previous message.
bool first_pass(VideoMsg& m) {
  // Drawn again on each try until a frame opens the message. From then on next_pass runs instead,
  // so all frames and the header share one key and IV.
  new_message_key(m);
  PR_DEBUG("get pre record av needed");
  RING_BUFFER_NODE_S* video = nullptr;
  RING_BUFFER_NODE_S* audio = nullptr;
  if (has_video(m.type)) {
    video = vexo_ipc_ring_buffer_find_pre_video_by_frame(kVideoChannel, 0);
    if (video && m.have_last_video && seq_not_after(video->seqNo.load(), m.last_video_seq)) {
      PR_DEBUG("event overlap, skip to next I frame");
      video = vexo_ipc_ring_buffer_get_next_target_frame(kVideoChannel, kUser, m.last_video_seq,
                                                         E_VIDEO_I_FRAME);
    } else if (video) {
      vexo_ipc_ring_buffer_anchor_user_to_node(kVideoChannel, kUser, video);
    }
  }
  if (has_audio(m)) {
    audio = vexo_ipc_ring_buffer_find_pre_audio_by_frame(kAudioChannel, 0);
    if (audio && m.have_last_audio && seq_not_after(audio->seqNo.load(), m.last_audio_seq)) {
      PR_DEBUG("event overlap, skip to next audio frame");
      audio = vexo_ipc_ring_buffer_get_next_target_frame(kAudioChannel, kUser, m.last_audio_seq,
                                                         E_AUDIO_FRAME);
    } else if (audio) {
      vexo_ipc_ring_buffer_anchor_user_to_node(kAudioChannel, kUser, audio);
    }
  }
  // Nothing usable yet: the thread sleeps briefly and tries again, with the message still
  // unopened.
  if (!video && !audio) return false;
  // Once the video append has ended the message, the audio must not be added. A merely skipped
  // video frame does not hold the audio back.
  if (video && append_node(m, kVideoChannel, video) == kErrStop) return true;
  if (audio) append_node(m, kAudioChannel, audio);
  return true;
}

bool next_pass(VideoMsg& m) {
  RING_BUFFER_NODE_S* video =
      has_video(m.type) ? vexo_ipc_ring_buffer_get_video_frame(kVideoChannel, kUser, 0) : nullptr;
  RING_BUFFER_NODE_S* audio =
      has_audio(m) ? vexo_ipc_ring_buffer_get_audio_frame(kAudioChannel, kUser, 0) : nullptr;
  if (!video && !audio) return false;
  if (video && append_node(m, kVideoChannel, video) != 0) return true;  // audio waits
  if (audio) append_node(m, kAudioChannel, audio);
  return true;
}

// Builds a notification with one item for audio only, or with the snapshot first and the media
// second. The items point into the message's own buffers, which the thread frees only after this
// returns. It runs without the mutex: while the state is uploading, __leave_video_msg refuses new
// messages and so cannot touch the buffers, and its callers need not wait for the upload.
int __upload_video_message(VideoMsg& m) {
  const bool audio_only = m.type == MSG_AUDIO_ONLY;
  const uint32_t count = audio_only ? 1 : 2;
  auto* n = static_cast<IPC_NOTIFY_GENERIC_S*>(
      std::calloc(1, sizeof(IPC_NOTIFY_GENERIC_S) + count * sizeof(IPC_NOTIFY_CONTENT_S)));
  if (!n) {
    PR_ERR("NOTIFYCATION MALLOC FAILED");
    return -1;
  }
  n->count = count;
  n->event = static_cast<IPC_NOTIFY_EVENT_E>(m.event);
  n->extra = nullptr;
  std::strcpy(n->with, "resources");
  IPC_NOTIFY_CONTENT_S* media;
  if (audio_only) {
    std::strcpy(n->type, "audio");
    media = &n->items[0];
    media->type = NOTIFICATION_CONTENT_AUDIO;
  } else {
    std::strcpy(n->type, "image");
    n->items[0].data = m.pic_buf;
    n->items[0].size = m.pic_len;
    n->items[0].type = NOTIFICATION_CONTENT_JPEG;  // a fresh key at upload
    media = &n->items[1];
    media->type = NOTIFICATION_CONTENT_MP4;
  }
  media->data = m.media_buf;
  media->size = m.media_len;
  // Only the key goes with the item; the IV is already in the header of the media itself.
  std::memcpy(media->aes_key, m.key, 16);
  const int r = vexo_ipc_notify_generic(n);
  if (r != 0) PR_ERR("video msg notification failed %d", r);
  std::memset(n, 0, sizeof(IPC_NOTIFY_GENERIC_S) + count * sizeof(IPC_NOTIFY_CONTENT_S));
  std::free(n);
  return 0;
}

// Callers hold the mutex. Resetting the pointers makes a second call harmless and tells
// __leave_video_msg to allocate again.
void free_buffers(VideoMsg& m) {
  std::free(m.media_buf);
  std::free(m.pic_buf);
  m.media_buf = m.pic_buf = nullptr;
  m.media_len = m.pic_len = 0;
  m.frame_count = 0;
}

void* video_msg_thread(void*) {
  pthread_setname_np(pthread_self(), "video_msg");
  VideoMsg& m = g_msg;
  while (m.inited.load()) {
    const uint32_t state = m.state.load();
    if (state == kRecording) {
      bool empty;
      {
        std::lock_guard lock(m.mutex);
        // An empty message needs first_pass to choose its starting frames; afterwards next_pass
        // follows the read position.
        empty = m.media_len == 0;
      }
      // Sleeps only when neither stream had a frame, so a backlog is drained without pauses.
      if (!(empty ? first_pass(m) : next_pass(m))) uni_sleep_ms(10);
    } else if (state == kUploading) {
      PR_NOTICE("START TO upload....");
      {
        std::lock_guard lock(m.mutex);
        write_header(m);
      }
      __upload_video_message(m);
      std::lock_guard lock(m.mutex);
      free_buffers(m);
      std::memset(m.key, 0, sizeof m.key);
      // Set last and under the same lock as the freeing, so whoever sees idle under the mutex also
      // finds the buffers gone.
      m.state = kIdle;
    } else {
      // The idle poll: a new request, or the stop in uninit, may wait up to about 100 ms here.
      uni_sleep_ms(100);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

int vexo_ipc_video_msg_init(IPC_AV_INFO_S* av_info, VIDEO_MSG_TYPE_E type, int msg_duration) {
  PR_NOTICE("init video msg begin");
  if (!av_info) {
    PR_ERR("invalid param");
    return -2;
  }
  // The cast turns a negative value into a large one, so one comparison covers both ends.
  if (static_cast<uint32_t>(type) > MSG_AUDIO_ONLY) {
    PR_ERR("invalid type");
    return -2;
  }
  // A bad duration is replaced, not refused: 12 becomes 10 for a message with video but stays 12
  // for audio only, and 0 becomes the maximum.
  const int max = type == MSG_AUDIO_ONLY ? 15 : 10;
  if (msg_duration < 1 || msg_duration > max) {
    msg_duration = max;
    PR_WARN("invalid msg_duration ,set to %d seconds", msg_duration);
  }
  if (has_video(type) && av_info->video_bitrate[kVideoChannel] > RING_BUFFER_MAX_KBPS) {
    PR_ERR("main video stream bitrate too big: %d", av_info->video_bitrate[kVideoChannel]);
    return -2;
  }
  VideoMsg& m = g_msg;
  if (m.inited.load()) {
    PR_ERR("video msg already inited");
    return -1;
  }
  {
    std::lock_guard lock(m.mutex);
    m.max_seconds = static_cast<uint32_t>(msg_duration);
    m.type = type;
    m.av_info = *av_info;
    m.state = kIdle;
  }
  // Set before the thread starts, because its loop ends as soon as it reads 0; the failure paths
  // below take it back.
  m.inited = 1;
  pthread_attr_t attr;
  int r = pthread_attr_init(&attr);
  if (r != 0) {
    PR_ERR("pthread_attr_init failed ret[%d]", r);
    m.inited = 0;
    return -302;
  }
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  r = pthread_create(&m.thread, &attr, video_msg_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    PR_ERR("video msg task create failed ret[%d]", r);
    m.inited = 0;
    return -1;
  }
  vexo_ipc_set_doorbell_status_cb(__doorbell_status_change_callback);
  uint32_t on = 1;
  vexo_ipc_skill_enable(E_SKILL_DOORBELL_STORAGE, &on);
  PR_NOTICE("init video msg success");
  return 0;
}

int __leave_video_msg(const char* pic, uint32_t pic_len, uint32_t event) {
  VideoMsg& m = g_msg;
  if (!m.inited.load()) {
    PR_ERR("vexo_ipc_leave_video_msg error");
    return -1;
  }
  // The value is unsigned, so this single test bounds it on both sides.
  if (event >= NOTIFICATION_NAME_NUM) {
    PR_ERR("invalid notification name %d", event);
    return -2;
  }
  const bool video = has_video(m.type);
  // The picture must be smaller than its buffer: 102399 bytes pass, 102400 do not. Audio-only
  // messages ignore both picture arguments.
  if (video && (!pic || pic_len == 0 || pic_len >= VIDEO_MSG_PIC_MAX)) {
    PR_ERR("PIC is null or too big");
    return -1;
  }
  std::lock_guard lock(m.mutex);
  // The buffers exist only from here until the upload ends, so no memory is held between messages.
  if (!m.media_buf) {
    m.media_buf_size = buffer_size(m);
    m.media_buf = static_cast<uint8_t*>(std::malloc(m.media_buf_size));
    if (!m.media_buf) {
      PR_ERR("fail to malloc buffer for video msg size %d. [type %d, MAX_MESSAGE_TIME %d]",
             m.media_buf_size, m.type, m.max_seconds);
      return -3;
    }
    if (video) {
      m.pic_buf = static_cast<uint8_t*>(std::malloc(m.pic_buf_size));
      if (!m.pic_buf) {
        PR_ERR("fail to malloc buffer for video msg size %d. ", m.pic_buf_size);
        // Gives the media buffer back too; otherwise the next call would find it, skip the
        // allocation and have no picture buffer.
        free_buffers(m);
        return -3;
      }
    }
    m.media_len = 0;
    PR_NOTICE("video msg seize %d bytes memory for media data, each slice %d seconds",
              m.media_buf_size, m.max_seconds);
  }
  if (m.state.load() != kIdle) {
    PR_WARN("Already start leaving message");
    return -1;
  }
  m.event = event;
  if (video) {
    std::memcpy(m.pic_buf, pic, pic_len);
    m.pic_len = pic_len;
  }
  // Changed last, when event and picture are in place, since this is what sets the recorder going.
  m.state = kRecording;
  return 0;
}

int vexo_ipc_leave_video_msg(const char* pic, uint32_t pic_len) {
  return __leave_video_msg(pic, pic_len, NOTIFICATION_NAME_MESSAGE);
}

int vexo_ipc_leave_motion_video_msg(const char* pic, uint32_t pic_len) {
  return __leave_video_msg(pic, pic_len, NOTIFICATION_NAME_MOTION);
}

int vexo_ipc_video_msg_uninit(void) {
  PR_NOTICE("vexo_ipc_video_msg_uninit start");
  VideoMsg& m = g_msg;
  // The exchange lets just one caller join the thread, and a repeated call does nothing. The
  // thread looks at the flag between passes, so a running upload is finished first, while a
  // message still being recorded is dropped.
  if (m.inited.exchange(0)) {
    pthread_join(m.thread, nullptr);
    std::lock_guard lock(m.mutex);
    free_buffers(m);
    std::memset(m.key, 0, sizeof m.key);
    m.state = kIdle;
    // These belong to the recorder thread; they can be written here because it has already been
    // joined.
    m.have_last_video = m.have_last_audio = false;
  }
  PR_NOTICE("vexo_ipc_video_msg_uninit end");
  return 0;
}

void vexo_ipc_video_msg_set_doorbell_action_cb(VIDEO_MSG_DOORBELL_ACTION_CB cb) {
  g_action_cb = cb;
}

int __doorbell_status_change_callback(const char* action, const char* data) {
  PR_NOTICE("receive message from server[action:%s ]", action ? action : "");
  // Compares only the first six characters, so longer actions that begin with "accept" are echoed
  // as well. A failed echo is logged and the action still goes on to the application.
  if (action && std::strncmp(action, "accept", 6) == 0) {
    const int r = mqc_door_bell_answer(data ? data : "{}");
    if (r != 0) PR_ERR("door bell answer fail %d", r);
  }
  // Loaded once, so a handler cleared meanwhile cannot turn null between the test and the call.
  VIDEO_MSG_DOORBELL_ACTION_CB cb = g_action_cb.load();
  if (!cb) {
    PR_WARN("no doorbell action handler");
    return 0;
  }
  return cb(action);
}

}  // extern "C"

uint32_t video_msg_state(void) {
  return g_msg.state.load();
}

// Worked out from the current settings and not from an allocated buffer, so it has a value while
// idle too.
uint32_t video_msg_buffer_size(void) {
  std::lock_guard lock(g_msg.mutex);
  return buffer_size(g_msg);
}

// Drops back to 0 once the message has been uploaded and its buffers are freed.
uint32_t video_msg_frame_count(void) {
  std::lock_guard lock(g_msg.mutex);
  return g_msg.frame_count;
}
