// The stream pump: moves the encoders' output to the ring buffer, the recorder and the snapshot
// file.
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/device_state.h"
#include "core/log/app_log.h"
#include "media/common/media_hooks.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_internal.h"
#include "media/video/video_pipeline.h"
#include "platform/device_root.h"
#include "platform/soc/mi_venc.h"

namespace {

constexpr int kMaxPacks = 16;
constexpr size_t kSnapshotMax = 1048576;

std::mutex g_idle_mu;
std::condition_variable g_idle_cv;
bool g_pump_idle = true;  // the pump is outside the encoder calls

void set_idle(bool idle) {
  std::lock_guard lock(g_idle_mu);
  g_pump_idle = idle;
  g_idle_cv.notify_all();
}

uint64_t wall_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// Live frames need the start timer stopped or run down to 0, MQTT online and the video marked
// ready.
bool live_allowed() {
  uint16_t t = AppTimer(VideoStartTimer).load();
  return (t == TIMER_STOPPED || t == 0) && gMqttOnline.load() != 0 &&
         gDeviceState.VideoReady.load() != 0;
}

// During a recording every NAL unit of the main stream goes to the recorder with its own type.
void record_pack(uint8_t* data, uint32_t size) {
  for (const NAL_UNIT_S& n : SplitAnnexB(data, size)) {
    if (n.start_code != 4) continue;  // the writer puts the length where the 4-byte start code was
    // Keeps the H.264 slices (1, and 5 for IDR) and the parameter sets (7 SPS, 8 PPS); other
    // types, such as SEI, stay out of the file.
    if (n.type == 1 || n.type == 5 || n.type == 7 || n.type == 8)
      MP4Encoder_WriteH264(data + n.offset, n.length, n.type);
  }
}

// One JPEG per request: every pack of the stream into a temporary file, then renamed into place.
void write_snapshot(const MI_VENC_Stream_t& stream) {
  std::string path;
  {
    // The path is copied so that the lock is not held during file access.
    std::lock_guard lock(gCaptureMu);
    path = gCapturePath;
  }
  ALOG_INFO("Capture %s", path.c_str());
  // Cleared before the writing starts: a failed snapshot is not tried again on the next picture,
  // and a request made meanwhile stays pending.
  gCaptureRequest = 0;
  std::string real = plat::device_path(path);
  std::string tmp = real + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f) {
    bool ok = true;
    for (MI_U32 i = 0; i < stream.u32PackCount; ++i)
      ok = ok && std::fwrite(stream.pstPack[i].pu8Addr, 1, stream.pstPack[i].u32Len, f) ==
                     stream.pstPack[i].u32Len;
    // Flush and close stand before the && so that they run even after a short write; the file must
    // be closed either way, and a late disk error still counts as failure.
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), real.c_str()) != 0) {
      ALOG_ERR("snapshot %s not written", path.c_str());
      std::remove(tmp.c_str());
    }
  } else {
    ALOG_ERR("snapshot %s cannot be opened", path.c_str());
  }
  FILE* snap = std::fopen(plat::device_path("/dev/demo_snapshot.jpg").c_str(), "rb");
  if (snap) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSnapshotMax]);
    if (buf) {
      size_t n = std::fread(buf.get(), 1, kSnapshotMax, snap);
      media_hook::SaveImageToSDCard(buf.get(), uint32_t(n));
    }
    std::fclose(snap);
  }
  sync();
}

// Takes one waiting stream from an encoder and hands it on by channel: 0 and 1 go live, 0 also to
// the recorder, 2 to the snapshot. After a successful get, every path must reach the release at
// the end, since the packs point into encoder memory.
void visit_channel(MI_U32 chn) {
  MI_VENC_ChnStat_t stat{};
  if (MI_VENC_Query(chn, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) return;
  MI_VENC_Pack_t packs[kMaxPacks];
  std::memset(packs, 0, sizeof packs);
  // The pack count is capped to the array: 20 waiting packs are fetched as 16.
  MI_VENC_Stream_t stream{packs, stat.u32CurPacks > kMaxPacks ? kMaxPacks : stat.u32CurPacks, 0};
  if (MI_VENC_GetStream(chn, &stream, 40) != MI_SUCCESS) return;
  if (chn == 0 || chn == 1) {
    bool live = live_allowed();
    for (MI_U32 i = 0; i < stream.u32PackCount; ++i) {
      MI_VENC_Pack_t& p = packs[i];
      if (live) {
        uint64_t now = wall_us();
        PUT_FRAME_S frame{p.eH264EType == 5 ? 1u : 0u, p.pu8Addr, p.u32Len, 0, now, now};
        media_hook::VEXO_APP_Put_Frame(int(chn), &frame);
      }
      // The ring buffer has copied the frame; the recorder may now rewrite start codes in place.
      if (chn == 0 && MP4RecordGetState()) record_pack(p.pu8Addr, p.u32Len);
    }
  } else if (chn == 2) {
    // Without a pending request the picture is still fetched and released, which keeps the
    // encoder's output moving.
    uint16_t t = AppTimer(VideoStartTimer).load();
    if (gCaptureRequest.load() == 1 && (t == TIMER_STOPPED || t == 0)) write_snapshot(stream);
  }
  MI_VENC_ReleaseStream(chn, &stream);
}

}  // namespace

// Offsets and lengths include the start code. For 00 00 00 01 67 42 00 00 01 68 CE the result is
// offset 0, length 6, start code 4, type 7, then offset 6, length 5, start code 3, type 8. Bytes
// before the first start code are skipped.
std::vector<NAL_UNIT_S> SplitAnnexB(const uint8_t* d, uint32_t size) {
  std::vector<NAL_UNIT_S> out;
  uint32_t i = 0;
  auto find = [&](uint32_t from, uint32_t& sc) -> uint32_t {
    for (uint32_t k = from; k + 3 <= size; ++k) {
      if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
        // A zero just before 00 00 01 makes it a 4-byte code; the test against from avoids reading
        // before the buffer or into the previous start code.
        if (k > from && d[k - 1] == 0) {
          sc = 4;
          return k - 1;
        }
        sc = 3;
        return k;
      }
    }
    sc = 0;
    return size;
  };
  uint32_t sc = 0;
  i = find(0, sc);
  while (i < size) {
    uint32_t body = i + sc;
    uint32_t sc2 = 0;
    uint32_t next = find(body, sc2);
    // Start codes with nothing between them give no unit, and the check keeps d[body] inside the
    // buffer when a start code ends the data.
    if (body < next) out.push_back({i, next - i, sc, uint8_t(d[body] & 0x1F)});
    i = next;
    sc = sc2;
  }
  return out;
}

// Holds a rebuild back until the pump has left the encoder calls, for three seconds at most.
// gVideoReInit must be set beforehand, or the pump may begin another pass right after the wait.
// Without a pump thread there is nothing to wait for.
void PumpWaitIdle(void) {
  std::unique_lock lock(g_idle_mu);
  if (!gVencThreadRun) return;
  if (!g_idle_cv.wait_for(lock, std::chrono::seconds(3), [] { return g_pump_idle; }))
    ALOG_ERR("pump still busy, rebuilding anyway");
}

void VencPumpOnce(void) {
  if (gVideoReInit) {
    set_idle(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  // Busy is announced before the flag is read again, so either the waiter sees a busy pump or this
  // pass sees the rebuild.
  set_idle(false);
  if (gVideoReInit) {  // a rebuild began while this pass started: stay out
    set_idle(true);
    return;
  }
  fd_set set;
  FD_ZERO(&set);
  int maxfd = -1;
  int fds[3];
  for (MI_U32 c = 0; c < 3; ++c) {
    fds[c] = MI_VENC_GetFd(c);
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (fds[c] < 0 || fds[c] >= FD_SETSIZE) continue;
    FD_SET(fds[c], &set);
    if (fds[c] > maxfd) maxfd = fds[c];
  }
  timeval tv{0, 200000};
  int n = maxfd >= 0 ? select(maxfd + 1, &set, nullptr, nullptr, &tv) : 0;
  // With no descriptor to wait on, sleeping as long as the select timeout keeps the thread from
  // spinning.
  if (maxfd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (n > 0) {
    // The rebuild flag is read again before each channel, so a rebuild waits for at most the visit
    // in progress.
    for (MI_U32 c = 0; c < 3; ++c)
      if (fds[c] >= 0 && fds[c] < FD_SETSIZE && FD_ISSET(fds[c], &set) && !gVideoReInit)
        visit_channel(c);
  }
  set_idle(true);
}

void* venc_channel_func(void*) {
  prctl(PR_SET_NAME, "venc_channel_func");
  ALOG_START("PID = %u", unsigned(syscall(SYS_gettid)));
  while (gVencThreadRun) VencPumpOnce();
  // A waiter must not sit out its timeout for a thread that has ended.
  set_idle(true);
  return nullptr;
}
