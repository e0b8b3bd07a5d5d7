/*
 * Runs the stream storage under conditions the tests control. SetUp installs a stepped clock and a
 * file-operations table and resets the shared doubles, and start() brings the module up until its
 * two threads sleep on that clock. Frames go from a cached encoder clip through feed() into ring
 * buffer channels 0 and 9, and the recorder takes them as the clock moves. What the module sends
 * or asks of the card lands in process-wide singletons, which carry mutexes and atomics because
 * module threads and the test use them at once. TearDown has to free the clock and open the mkdir
 * gate before it stops the module.
 */
#include "ss_test_env.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/log.h"
#include "base/time/service_time.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/ring_buffer/ring_channel.h"
#include "camera/stream_storage/sd_card_hooks.h"
#include "camera/stream_storage/ss_internal.h"
#include "camera/stream_storage/ss_playback.h"
#include "camera/stream_storage/ss_transfer_calls.h"
#include "platform/device_root.h"
#include "platform/soc/mi_sys.h"
#include "platform/soc/mi_venc.h"
#include "platform/soc/mi_video.h"
#include "platform/soc/soc_board.h"

namespace sstest {
namespace {

// The name is the key of the sleep records. Linux limits it to 15 characters and a terminator, so
// "stream_storage" (14) comes back uncut.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

// ---- clock ----

uint64_t SsClock::now_ms() {
  std::lock_guard lock(mu_);
  return now_;
}

// The request is recorded before the wait, so a test can see a sleep that is still going on.
// sleeping_ is a count, not a flag, because threads may share a name.
void SsClock::sleep_ms(uint32_t ms) {
  const std::string name = thread_name();
  std::unique_lock lock(mu_);
  sleeps_[name].push_back(ms);
  ++sleeping_[name];
  if (free_) {
    // The lock is dropped for the real pause so that other threads and the test can use the clock
    // meanwhile. It is taken again because the count below needs it.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    lock.lock();
  } else {
    // The deadline is absolute: a sleep of 100 at time 5000 ends once the time is 5100 or more,
    // and an advance(1000) wakes it at 6000. A sleep of 0 returns at once.
    const uint64_t deadline = now_ + ms;
    cv_.wait(lock, [&] { return free_ || now_ >= deadline; });
  }
  // The count drops when the woken thread has the lock again, so asleep() can still be true for a
  // moment after the advance() that ended the sleep.
  --sleeping_[name];
}

void SsClock::set(uint64_t ms) {
  std::lock_guard lock(mu_);
  now_ = ms;
  cv_.notify_all();
}

void SsClock::advance(uint64_t ms) {
  std::lock_guard lock(mu_);
  now_ += ms;
  cv_.notify_all();
}

// Waiting sleepers test free_ as well as their deadline, so the notify releases them without any
// change to the time.
void SsClock::set_free(bool free) {
  std::lock_guard lock(mu_);
  free_ = free;
  cv_.notify_all();
}

// find() keeps a question about an unknown thread from adding an entry. A thread that has slept
// before stays in the map with a count of 0.
bool SsClock::asleep(const std::string& thread) {
  std::lock_guard lock(mu_);
  auto it = sleeping_.find(thread);
  return it != sleeping_.end() && it->second > 0;
}

// Returns a copy, since the thread may add to its list as soon as the lock is gone. An unknown
// name gives an empty list.
std::vector<uint32_t> SsClock::sleeps_of(const std::string& thread) {
  std::lock_guard lock(mu_);
  return sleeps_[thread];
}

// sleeping_ must stay as it is: threads inside sleep_ms() still decrement their counts on the way
// out.
void SsClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

SsClock& ss_clock() {
  static SsClock c;
  return c;
}

// ---- doubles ----

SdCard& sd_card() {
  static SdCard c;
  return c;
}

// The result and the delay are reset along with the records, so a failing or slow transfer set up
// by one test does not carry over into the next.
void Sent::clear() {
  std::lock_guard lock(mu);
  fragments.clear();
  frames.clear();
  statuses.clear();
  data_result = 0;
  data_delay_us = 0;
}

size_t Sent::frame_count() {
  std::lock_guard lock(mu);
  return frames.size();
}

Sent& sent() {
  static Sent s;
  return s;
}

}  // namespace sstest

extern "C" int get_sd_card_status(void) {
  return sstest::sd_card().status.load();
}
// One load feeds both figures, so total stays free plus used even if a test changes free_kb
// meanwhile: the default 1048576 free gives 1049576 total. Each output pointer may be null.
extern "C" void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  const uint32_t f = sstest::sd_card().free_kb.load();
  if (total) *total = f + 1000;
  if (used) *used = 1000;
  if (free_kb) *free_kb = f;
}
// The pointer leads into the shared string and holds until mount is assigned again, which is why
// mount is set before the module starts.
extern "C" const char* get_sd_mount_path(void) {
  return sstest::sd_card().mount.c_str();
}
extern "C" int get_sd_write_mode(void) {
  return sstest::sd_card().write_mode.load();
}
extern "C" void remount_sd_card(void) {
  ++sstest::sd_card().remounts;
}

extern "C" int vexo_ipc_playback_send_fragment_end(int, const PLAYBACK_FRAGMENT_S* fragment) {
  if (!fragment) return -2;
  std::lock_guard lock(sstest::sent().mu);
  sstest::sent().fragments.emplace_back(fragment->start_timestamp, fragment->end_timestamp);
  return 0;
}
extern "C" int vexo_ipc_4_app_download_data(int, const MEDIA_FRAME_HEAD_S* head,
                                            const uint8_t* data) {
  if (!head || !data) return -2;
  // The delay comes before the lock, so a slow transfer does not keep a test from reading the
  // frames already sent.
  if (int us = sstest::sent().data_delay_us.load())
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  std::lock_guard lock(sstest::sent().mu);
  // The payload is copied because the caller's buffer is borrowed for the call. The frame is
  // stored even when data_result reports a failure, so frames counts attempts, not successes.
  sstest::sent().frames.emplace_back(*head, std::vector<uint8_t>(data, data + head->size));
  return sstest::sent().data_result.load();
}
extern "C" int vexo_ipc_4_app_download_status(int, uint32_t progress) {
  std::lock_guard lock(sstest::sent().mu);
  sstest::sent().statuses.push_back(progress);
  return 0;
}

namespace sstest {

// ---- card faults ----

void CardFaults::clear() {
  // Emptying the path parts switches their rules off, because has() matches nothing for an empty
  // part. A mkdir already waiting is not notified here; open_gate() does that.
  std::lock_guard lock(mu);
  mkdir_fail.clear();
  mkdir_errno = EIO;
  remove_fail.clear();
  read_only.clear();
  unknown_types = false;
  mkdir_gate.clear();
  gate_open = true;
  gate_reached = false;
  mkdir_calls = 0;
}

// Call this before the action under test, poll reached() until a thread stands in mkdir, then call
// open_gate(). Resetting gate_reached keeps an earlier hold from answering for this one.
void CardFaults::hold_mkdir(const std::string& part) {
  std::lock_guard lock(mu);
  mkdir_gate = part;
  gate_open = false;
  gate_reached = false;
}

bool CardFaults::reached() {
  std::lock_guard lock(mu);
  return gate_reached;
}

void CardFaults::open_gate() {
  std::lock_guard lock(mu);
  gate_open = true;
  gate_cv.notify_all();
}

CardFaults& card_faults() {
  static CardFaults f;
  return f;
}

namespace {

// strstr() finds an empty string in any path, so without the first test every fault would apply to
// every file by default.
bool has(const char* path, const std::string& part) {
  return !part.empty() && path && std::strstr(path, part.c_str());
}

// The real stat runs first and the write bit is taken out of its result, so the file on disk keeps
// its mode.
int f_stat(const char* path, struct stat* st) {
  const int r = camera::ss::real_file_ops().stat(path, st);
  std::lock_guard lock(card_faults().mu);
  if (r == 0 && has(path, card_faults().read_only)) st->st_mode &= ~S_IWUSR;
  return r;
}

// The gate is checked before the failure rule, so one path can be held first and then refused. The
// real mkdir runs after the lock is released.
int f_mkdir(const char* path, mode_t mode) {
  auto& f = card_faults();
  {
    std::unique_lock lock(f.mu);
    if (has(path, f.mkdir_gate) && !f.gate_open) {
      f.gate_reached = true;
      f.gate_cv.notify_all();
      // Waiting releases the mutex, which lets reached() and open_gate() in. After 10 seconds the
      // mkdir goes on by itself, so a forgotten gate delays a test but does not hang it.
      f.gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.gate_open; });
    }
    if (has(path, f.mkdir_fail)) {
      ++f.mkdir_calls;
      errno = f.mkdir_errno;
      return -1;
    }
  }
  return camera::ss::real_file_ops().mkdir(path, mode);
}

// A refused path does not reach the real remove, so the entry is still there for the module to
// meet again.
int f_remove(const char* path) {
  {
    std::lock_guard lock(card_faults().mu);
    if (has(path, card_faults().remove_fail)) {
      errno = EBUSY;
      return -1;
    }
  }
  return camera::ss::real_file_ops().remove(path);
}

// Some file systems leave d_type unknown, and a caller then has to find the type another way. The
// entry is null at the end of the directory.
struct dirent* f_readdir(DIR* dir) {
  struct dirent* e = camera::ss::real_file_ops().readdir(dir);
  std::lock_guard lock(card_faults().mu);
  if (e && card_faults().unknown_types) e->d_type = DT_UNKNOWN;
  return e;
}

// The initialisers must follow the field order of FileOps. Four entries go through the fault rules
// and the others are the real functions.
const camera::ss::FileOps kFaulty{f_stat,
                                  f_mkdir,
                                  f_remove,
                                  camera::ss::real_file_ops().rename,
                                  camera::ss::real_file_ops().opendir,
                                  f_readdir,
                                  camera::ss::real_file_ops().closedir,
                                  camera::ss::real_file_ops().fopen,
                                  camera::ss::real_file_ops().fwrite,
                                  camera::ss::real_file_ops().fsync};

}  // namespace

const camera::ss::FileOps& faulty_file_ops() {
  return kFaulty;
}

// ---- encoder ----

namespace {

MI_SYS_ChnPort_t port(MI_U32 mod, MI_U32 chn = 0) {
  return MI_SYS_ChnPort_t{mod, 0, chn, 0};
}

// Builds capture, scaler and encoder on channel 0, binds them in that order, steps the board once
// per frame and takes everything down again, so that a later call can set up another size.
std::vector<EncodedFrame> encode(int w, int h, int fps, int gop, int frames) {
  plat::soc::board_set_manual(true);
  MI_VIF_DevAttr_t dev{};
  MI_VIF_SetDevAttr(0, &dev);
  MI_VIF_EnableDev(0);
  MI_VIF_ChnPortAttr_t vif{};
  vif.stCapRect = {0, 0, MI_U16(w), MI_U16(h)};
  vif.u16DestWidth = MI_U16(w);
  vif.u16DestHeight = MI_U16(h);
  MI_VIF_SetChnPortAttr(0, 0, &vif);
  MI_VIF_EnableChnPort(0, 0);
  MI_VPE_ChannelAttr_t vpe{};
  vpe.u16MaxW = MI_U16(w);
  vpe.u16MaxH = MI_U16(h);
  vpe.eRunningMode = 24;
  MI_VPE_CreateChannel(0, &vpe);
  MI_VPE_StartChannel(0);
  MI_VPE_PortMode_t mode{MI_U16(w), MI_U16(h), 11, 0};
  MI_VPE_SetPortMode(0, 0, &mode);
  MI_VPE_EnablePort(0, 0);
  MI_VENC_ChnAttr_t venc{};
  venc.stVeAttr.eType = E_MI_VENC_MODTYPE_H264E;
  venc.stVeAttr.u32MaxPicWidth = venc.stVeAttr.u32PicWidth = MI_U32(w);
  venc.stVeAttr.u32MaxPicHeight = venc.stVeAttr.u32PicHeight = MI_U32(h);
  venc.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264FIXQP;
  venc.stRcAttr.u32Gop = MI_U32(gop);
  venc.stRcAttr.u32SrcFrmRateNum = MI_U32(fps);
  venc.stRcAttr.u32SrcFrmRateDen = 1;
  venc.stRcAttr.u32IQp = 30;
  venc.stRcAttr.u32PQp = 32;
  MI_VENC_CreateChn(0, &venc);
  MI_VENC_StartRecvPic(0);
  const MI_SYS_ChnPort_t vif_out = port(E_MI_MODULE_ID_VIF), vpe_in = port(E_MI_MODULE_ID_VPE);
  const MI_SYS_ChnPort_t vpe_out = port(E_MI_MODULE_ID_VPE), venc_in = port(E_MI_MODULE_ID_VENC);
  // Source and destination rates are equal on both links, so no rate conversion is asked for
  // between capture and encoder.
  MI_SYS_BindChnPort2(&vif_out, &vpe_in, MI_U32(fps), MI_U32(fps), 4, 0);
  MI_SYS_BindChnPort2(&vpe_out, &venc_in, MI_U32(fps), MI_U32(fps), 1, 0);
  std::vector<EncodedFrame> out;
  for (int i = 0; i < frames; ++i) {
    plat::soc::board_video_step(1);
    MI_VENC_Pack_t pack{};
    MI_VENC_Stream_t stream{&pack, 1, 0};
    // A timeout of 0 makes this a poll: the loop drains whatever the step produced and ends at the
    // first call that has nothing.
    while (MI_VENC_GetStream(0, &stream, 0) == MI_SUCCESS) {
      // The bytes are copied before the release, after which the encoder may reuse the buffer.
      // Type 5 is the H.264 NAL type of an IDR slice.
      out.push_back(
          {std::vector<uint8_t>(pack.pu8Addr, pack.pu8Addr + pack.u32Len), pack.eH264EType == 5});
      MI_VENC_ReleaseStream(0, &stream);
      // There is one pack to fill, so the count is set again before the stream structure is
      // reused.
      stream.u32PackCount = 1;
    }
  }
  // The links go first, so no frame travels into a channel that is being stopped.
  MI_SYS_UnBindChnPort(&vpe_out, &venc_in);
  MI_SYS_UnBindChnPort(&vif_out, &vpe_in);
  MI_VENC_StopRecvPic(0);
  MI_VENC_DestroyChn(0);
  MI_VPE_DisablePort(0, 0);
  MI_VPE_StopChannel(0);
  MI_VPE_DestroyChannel(0);
  MI_VIF_DisableChnPort(0, 0);
  MI_VIF_DisableDev(0);
  return out;
}

}  // namespace

const std::vector<EncodedFrame>& encoded_clip(int w, int h, int fps, int gop, int frames) {
  static std::mutex mu;
  static std::map<std::vector<int>, std::vector<EncodedFrame>> cache;
  // The lock is held through the encoding, so two clips cannot use channel 0 together. The
  // returned reference stays good because map entries do not move. An empty result is not kept as
  // an answer: the next call encodes again.
  std::lock_guard lock(mu);
  auto& clip = cache[{w, h, fps, gop, frames}];
  if (clip.empty()) clip = encode(w, h, fps, gop, frames);
  return clip;
}

// ---- files and tools ----

std::string run(const std::string& cmd, int* status) {
  // Standard output is collected; standard error goes where the test's own does unless the command
  // redirects it.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // A command ended by a signal gives -1, like a failed popen(). A command the shell cannot find
  // gives 127.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string slice_reader(const std::string& args, int* status) {
  return run("/usr/bin/python3 " GW_SOURCE_DIR "/sim/media_slice/slice_reader.py " + args, status);
}

std::vector<std::string> find_all(const std::string& dir) {
  std::vector<std::string> out;
  // With the error code, a missing directory yields an empty list instead of an exception.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as empty, so a test that cares must check the size.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_slice(const std::string& path, const std::vector<Rec>& recs) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < recs.size(); ++i) {
    size_t used = bytes.size();
    // The space for head and payload is made first, and used still marks the old end, so the
    // records lie back to back. The filling byte wraps: record 256 is filled with 0 again.
    bytes.resize(used + camera::frame_record::kHeadSize + recs[i].size);
    const std::vector<uint8_t> payload(recs[i].size, static_cast<uint8_t>(i));
    // 90 ticks per millisecond turn the timestamp into the 90 kHz video clock.
    camera::frame_record::append(
        bytes.data(), bytes.size(), &used,
        MEDIA_FRAME_HEAD_S{recs[i].type, recs[i].size, recs[i].ts, recs[i].ts * 90},
        payload.data());
  }
  write_file(path, bytes);
}

// ---- fixture ----

void SsTest::SetUp() {
  // GW_SS_LOG=4 shows the module's debug lines.
  if (const char* level = std::getenv("GW_SS_LOG"))
    log_mng_init(static_cast<LOG_LEVEL_E>(std::atoi(level)), 1024, uni_log_output);
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array. A new folder
  // per test keeps runs apart.
  char tmpl[] = "/tmp/gw_ss_XXXXXX";
  tmp_ = mkdtemp(tmpl);
  card_ = tmp_ + "/mnt/sdcard";
  std::filesystem::create_directories(card_);
  plat::set_device_root("/");
  ss_clock().set_free(false);
  ss_clock().set(0);
  ss_clock().clear_sleeps();
  // The clock goes in before the posix time is set, so that kT0 belongs to stepped time 0.
  gw::base::set_clock(&ss_clock());
  gw::base::time_reset();
  uni_set_time_zone("+00:00");
  uni_set_posix_time(static_cast<uint32_t>(kT0 / 1000), TIME_SRC_CLOUD);
  sd_card().status = 1;
  sd_card().free_kb = 1u << 20;
  sd_card().write_mode = 2;
  sd_card().remounts = 0;
  sd_card().mount = card_;
  sent().clear();
  card_faults().clear();
  camera::ss::set_file_ops(&faulty_file_ops());
  camera::rb::reset_all_channels_for_tests();
  camera::ss::reset_for_tests();
  next_ts_ = kT0;
  frame_no_ = 0;
}

void SsTest::TearDown() {
  // These two come first: a thread blocked in sleep_ms() or at the gate could not respond to the
  // stop calls below.
  ss_clock().set_free(true);
  card_faults().open_gate();
  vexo_ipc_ss_pb_stop_all();
  vexo_ipc_ss_uninit();
  camera::ss::set_file_ops(nullptr);
  camera::ss::reset_for_tests();
  gw::base::set_clock(nullptr);
  gw::base::time_reset();
  camera::rb::reset_all_channels_for_tests();
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

// Polls every 100 microseconds of real time, so 10000 ms means 100000 rounds and somewhat more
// than 10 seconds. The injected clock is not moved. The last call catches a change during the
// final pause.
bool SsTest::wait_for(const std::function<bool()>& pred, int ms) {
  for (int i = 0; i < ms * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return pred();
}

void SsTest::make_channels(bool audio) {
  av_ = IPC_AV_INFO_S{};
  av_.channel_enable[0] = 1;
  av_.video_fps[0] = static_cast<uint32_t>(fps_);
  av_.video_gop[0] = static_cast<uint32_t>(gop_);
  av_.video_bitrate[0] = 1024;
  av_.video_width[0] = 320;
  av_.video_height[0] = 240;
  av_.video_freq[0] = 90000;
  av_.video_codec[0] = 2;
  ASSERT_EQ(vexo_ipc_ring_buffer_init(0, 1024, static_cast<uint32_t>(fps_), 10, nullptr), 0);
  if (audio) {
    av_.channel_enable[9] = 1;
    av_.audio_codec[9] = 101;
    av_.audio_fps[9] = static_cast<uint32_t>(fps_);
    av_.audio_sample[9] = 8000;
    av_.audio_databits[9] = 16;
    ASSERT_EQ(vexo_ipc_ring_buffer_init(9, 128, static_cast<uint32_t>(fps_), 10, nullptr), 0);
  }
}

void SsTest::start(uint32_t max_event_per_day) {
  make_channels(audio_);
  ASSERT_EQ(vexo_ipc_ss_init(card_.c_str(), &av_, max_event_per_day), 0);
  // Both threads must be asleep before the test goes on, or its first advance() could come before
  // they have set their deadlines.
  ASSERT_TRUE(wait_for([] {
    return camera::ss::mgr().initState.load() == 2 && ss_clock().asleep("disk_monitor") &&
           ss_clock().asleep("stream_storage");
  }));
}

void SsTest::wait_recorder_idle() {
  // An idle recorder or one with a path error takes no frames, so waiting for it would not end.
  // Otherwise it has caught up when reader 0 stands at the channel's newest sequence number.
  auto caught_up = [this] {
    const uint32_t st = camera::ss::mgr().status.load();
    if (st == SS_STATUS_IDLE || st == SS_STATUS_PATH_ERR) return true;
    auto& v = camera::rb::g_channels[0];
    if (v.users[0].seqNo.load() != v.seqNo.load()) return false;
    if (audio_) {
      auto& a = camera::rb::g_channels[9];
      if (a.users[0].seqNo.load() != a.seqNo.load()) return false;
    }
    return true;
  };
  if (!run_until(caught_up))
    FAIL() << "recorder did not take the frames, status " << camera::ss::mgr().status.load();
}

bool SsTest::run_until(const std::function<bool()>& pred) {
  // A recorder that sleeps with work waiting (a retry, the anchoring) gets its time moved on.
  for (int i = 0; i < 100000; ++i) {
    // One reading serves both decisions: pred is judged while the recorder rests, and time moves
    // when pred fails. At 10 ms a round, the bound is 1000 seconds of injected time.
    const bool asleep = ss_clock().asleep("stream_storage");
    if (asleep && pred()) return true;
    if (asleep) ss_clock().advance(10);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

void SsTest::feed(uint64_t ts) {
  // The clip is two GOPs, 50 frames by default, and starts with an IDR, so looping from frame 49
  // to 0 keeps the stream decodable.
  const auto& clip = encoded_clip(320, 240, fps_, gop_, 2 * gop_);
  const EncodedFrame& f = clip[frame_no_ % clip.size()];
  ++frame_no_;
  vexo_ipc_ring_buffer_append_data_with_timestamp(
      0, f.data.data(), static_cast<uint32_t>(f.data.size()),
      f.idr ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, ts * 90, ts);
  if (audio_) {
    // 640 bytes are 320 samples of 16 bits, 40 ms at 8 kHz: one video frame's time at 25 fps. The
    // pattern shifts with the frame number so that neighbouring packets differ.
    std::vector<uint8_t> pcm(640);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7 + frame_no_);
    vexo_ipc_ring_buffer_append_data_with_timestamp(9, pcm.data(), 640, E_AUDIO_FRAME, ts * 8,
                                                    ts + 1);
  }
}

void SsTest::feed_seconds(uint32_t secs) {
  // 25 fps gives 40 ms. The division truncates: at 30 fps the step is 33 and a second of frames
  // spans 990 ms.
  const uint64_t step = 1000u / static_cast<uint32_t>(fps_);
  for (uint32_t s = 0; s < secs; ++s) {
    for (int i = 0; i < fps_; ++i) {
      feed(next_ts_);
      next_ts_ += step;
    }
    // The clock moves after the whole second is in the buffer, so the woken recorder finds all of
    // it waiting.
    ss_clock().advance(1000);
    wait_recorder_idle();
    // FAIL() leaves just the helper it stands in, so the failure has to be looked for here to end
    // the loop.
    if (HasFatalFailure()) return;
  }
}

void SsTest::stop_recording() {
  vexo_ipc_ss_set_write_mode(SS_WRITE_MODE_NONE);
  feed(next_ts_);
  next_ts_ += 1000u / static_cast<uint32_t>(fps_);
  ss_clock().advance(100);
  ASSERT_TRUE(wait_for([] { return camera::ss::mgr().status.load() == SS_STATUS_IDLE; }));
  // The status can turn idle before the thread is back asleep; this waits for the sleep too.
  wait_recorder_idle();
}

// Three slashes mean the fourth level below DCIM: "a/b/c/d" is taken, "a/b/c" and "a/b/c/d/e" are
// not. The order is that of find_all().
std::vector<std::string> SsTest::event_dirs() {
  std::vector<std::string> out;
  for (const auto& p : find_all(card_ + "/DCIM"))
    if (std::count(p.begin(), p.end(), '/') == 3) out.push_back(card_ + "/DCIM/" + p);
  return out;
}

}  // namespace sstest
