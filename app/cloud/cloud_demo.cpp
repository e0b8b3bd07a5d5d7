/*
 * Demo code for three separate jobs: waiting for a low-power wake-up, sending recorded frames to a
 * playback client, and feeding media files into the ring buffer in a loop. The low-power switch
 * owns one joinable listener thread and steers it through two atomic flags, so a stop or a restart
 * joins the old thread first. The feeders run detached: each start function opens or loads its
 * file, hands it to the thread, and takes it back just when the thread cannot be started. The
 * video feeder cuts its file into frames with the same finder that is offered to callers.
 */
#include "app/cloud/cloud_demo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/cloud/cloud_main.h"
#include "camera/facade/ipc_sdk.h"
#include "camera/facade/ipc_service.h"
#include "platform/thread_start.h"

namespace {

std::atomic<bool> g_lp_running{false};    // asked for: the listener goes on while set
std::atomic<bool> g_lp_listening{false};  // the listener runs (it ends by itself on a wake-up)
// Must be joined before a new listener is put in it, even if the old one has already ended: a
// finished std::thread stays joinable, and overwriting it would terminate the process.
std::thread g_lp_thread;

// Everything the listener needs, made on the heap by the enabling call and owned by the thread
// once it has started.
struct WakeupJob {
  int fd;
  std::vector<uint8_t> packet;
};

// Waits for the wake-up packet on the MQTT socket. The listener keeps its own copy of the packet
// (a second enable fetches it again) and waits in bounded polls, leaving the connection's socket
// options as they are, so that stopping is prompt.
void* wakeup_task(void* arg) {
  std::unique_ptr<WakeupJob> job(static_cast<WakeupJob*>(arg));
  const int fd = job->fd;
  const std::vector<uint8_t>& packet = job->packet;
  std::printf("Dbg:into task\r\n");
  // Exactly as long as the packet, so one receive never takes more than a packet's length; the
  // minimum of one byte keeps the buffer from being empty.
  std::vector<uint8_t> buf(packet.empty() ? 1 : packet.size());
  while (g_lp_running.load()) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error leads back to the flag test, so a stop request is noticed after
    // about one second at the latest.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // The length is compared first, so memcmp never reads stale bytes left in the buffer by a
    // shorter receive.
    if (n == static_cast<ssize_t>(packet.size()) &&
        std::memcmp(buf.data(), packet.data(), packet.size()) == 0) {
      std::printf("Dbg:wake up packet received\r\n");
      break;
    }
    if (n == 0) break;  // the connection is gone
  }
  // Tells the next enable that this thread has ended by itself although g_lp_running is still set.
  g_lp_listening = false;
  return nullptr;
}

std::string read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Waits for the listener if there is one; without the test, joining an empty std::thread would
// throw.
void join_listener() {
  if (g_lp_thread.joinable()) g_lp_thread.join();
}

// The demo feeders' bodies.
void* feed_demo_audio(void* arg) {
  // The thread owns the open file from here and closes it when the loop ends.
  FILE* f = static_cast<FILE*>(arg);
  uint8_t block[640];
  uint64_t pts = 0;
  bool rewound = false;
  for (;;) {
    // A tail shorter than a block is dropped: a 1500-byte file gives two blocks, the remaining 220
    // bytes are skipped and reading starts over. Two short reads in a row end the loop.
    if (std::fread(block, 1, sizeof block, f) != sizeof block) {
      if (rewound) break;  // cut short while it was played: nothing left to feed
      std::rewind(f);
      rewound = true;
      continue;
    }
    rewound = false;
    PUT_FRAME_S fr{3, block, sizeof block, 0, pts, pts};
    VEXO_APP_Put_Frame(9, &fr);
    // Time stamps are in microseconds and keep rising across a rewind. 640 bytes are 320 samples
    // of 16 bits, which is 40 ms at 8000 Hz.
    pts += 40000;
    usleep(40 * 1000);
  }
  std::printf("can't read live audio file any more\n");
  std::fclose(f);
  return nullptr;
}

void* feed_demo_video(void* arg) {
  // Holds the whole file for the life of the thread; the frames below point into it.
  std::unique_ptr<std::string> data(static_cast<std::string*>(arg));
  auto* buf = reinterpret_cast<uint8_t*>(data->data());
  size_t from = 0;
  uint64_t pts = 0;
  for (;;) {
    size_t start = 0, size = 0;
    int is_i = 0;
    if (VEXO_APP_Find_Frame(buf, data->size(), from, &start, &size, &is_i) != 0) {
      // A failed search from the start can never succeed later, so the thread ends; from any other
      // offset it just means the end was reached, and the file is played again.
      if (from == 0) return nullptr;  // nothing in the file is a frame
      from = 0;
      continue;
    }
    PUT_FRAME_S fr{
        static_cast<uint32_t>(is_i ? 1 : 0), buf + start, static_cast<uint32_t>(size), 0, pts, pts};
    VEXO_APP_Put_Frame(0, &fr);
    VEXO_APP_Put_Frame(1, &fr);
    // The next search begins right behind this frame. After the last one this equals the file
    // size, which the finder refuses, and that triggers the restart at 0.
    from = start + size;
    pts += 33333;
    usleep(33333);
  }
}

}  // namespace

int VEXO_APP_Low_Power(int on) {
  int32_t value = on ? 0 : 1;
  if (!on) {
    // The flag has to fall before the join, or the listener would go on polling and the join would
    // wait for it.
    g_lp_running = false;
    join_listener();
    vexo_ipc_dp_report(nullptr, 149, 0, &value, 1);
    return 0;
  }
  std::printf("Dbg:low power en\r\n");
  if (vexo_ipc_dp_report(nullptr, 149, 0, &value, 1) != 0) {
    std::printf("Err:dp report failed\r\n");
    return -1;
  }
  if (vexo_ipc_book_wakeup_topic() != 0) {
    std::printf("Err:vexo_ipc_book_wakeup_topic failed\r\n");
    return -1;
  }
  uint8_t wakeup[32];
  uint32_t wakeup_len = sizeof wakeup;
  // The length is both input (room) and output (bytes used), so it is checked again before it
  // bounds the print loop and the copy.
  if (vexo_ipc_get_wakeup_data(wakeup, &wakeup_len) != 0 || wakeup_len > sizeof wakeup) {
    std::printf("Err:vexo_ipc_get_wakeup_data failed\r\n");
    return -1;
  }
  for (uint32_t i = 0; i < wakeup_len; ++i) std::printf("%x ", wakeup[i]);
  std::printf("\n");
  const int fd = vexo_ipc_get_mqtt_socket_fd();
  if (fd == -1) {
    std::printf("Err:vexo_ipc_get_mqtt_socket_fd failed\r\n");
    return -1;
  }
  // A listener that ended by itself (woken, or its connection gone) is started again: the flag
  // alone would report it as running.
  if (g_lp_running && g_lp_listening) return 0;
  join_listener();
  // Both flags are set before the thread starts: it tests the first at once and clears the second
  // on its way out, and a later store here could undo that.
  g_lp_running = g_lp_listening = true;
  auto* job = new WakeupJob{fd, std::vector<uint8_t>(wakeup, wakeup + wakeup_len)};
  if (plat::thread_start(&g_lp_thread, "low-power listener", wakeup_task, job) != 0) {
    // The thread never ran, so the job is still owned here.
    delete job;
    g_lp_running = g_lp_listening = false;
    std::printf("Err:task create failed\r\n");
    return -1;
  }
  return 0;
}

int VEXO_APP_Playback_Send_Video(int client, const PUT_FRAME_S* frame) {
  if (!frame) return -2;
  TRANSFER_VIDEO_FRAME_S v{};
  v.video_codec = 2;
  v.video_frame_type = frame->type == 1 ? 1 : 0;
  v.p_video_buf = frame->data;
  v.buf_len = frame->size;
  v.timestamp = frame->ts;
  v.pts = frame->pts;
  return vexo_ipc_playback_send_video_frame(client, &v);
}

int VEXO_APP_Playback_Send_Audio(int client, const PUT_FRAME_S* frame) {
  if (!frame) return -2;
  TRANSFER_AUDIO_FRAME_S a{};
  // The format comes from the shared media description, so VEXO_APP_Set_Media_Info must have
  // filled channel 9 before.
  a.audio_codec = gMediaInfo.audio_codec[9];
  a.audio_sample = gMediaInfo.audio_sample[9];
  a.audio_databits = gMediaInfo.audio_databits[9];
  a.audio_channel = gMediaInfo.audio_channel[9];
  a.p_audio_buf = frame->data;
  a.buf_len = frame->size;
  a.timestamp = frame->ts;
  a.pts = frame->pts;
  return vexo_ipc_playback_send_audio_frame(client, &a);
}

void VEXO_APP_ss_pb_event_cb(uint32_t client, int event) {
  std::printf("Dbg:ss pb rev event: %u %d\r\n", client, event);
  if (event == 0) vexo_ipc_playback_send_finish(static_cast<int>(client));
}

int VEXO_APP_Find_Frame(const uint8_t* buf, size_t buf_size, size_t from, size_t* start,
                        size_t* size, int* is_i) {
  if (!buf || !start || !size || !is_i || from >= buf_size) return -1;
  if (buf_size <= 5) {
    std::printf("bufSize is too small\n");
    return -1;
  }
  auto frame_start = [&](size_t i) {
    if (i + 4 >= buf_size || buf[i] || buf[i + 1] || buf[i + 2] || buf[i + 3] != 1) return 0;
    // The low five bits of the byte after the start code are the NAL type: 0x67 gives 7, 0x41
    // gives 1. An IDR slice, 0x65, gives 5 and is no boundary, so it stays in the frame its SPS
    // opened.
    const int type = buf[i + 4] & 0x1F;
    return type == 7 ? 2 : (type == 1 ? 1 : 0);
  };
  size_t i = from;
  int kind = 0;
  for (; i + 4 < buf_size; ++i)
    if ((kind = frame_start(i)) != 0) break;
  if (kind == 0) return -1;
  size_t j = i + 4;
  while (j + 4 < buf_size && frame_start(j) == 0) ++j;
  // The last four bytes cannot hold a start code and a type byte, so the final frame takes them
  // along to the end of the buffer.
  if (j + 4 >= buf_size) j = buf_size;
  *start = i;
  *size = j - i;
  *is_i = kind == 2;
  return 0;
}

int VEXO_APP_Start_Demo_Audio(void) {
  // gDemoDir is empty until the cloud main thread has set it, and the path would then begin at the
  // file system root.
  const std::string path = std::string(gDemoDir) + "/resource/media/demo_audio.raw";
  FILE* f = std::fopen(path.c_str(), "rb");
  uint8_t block[640];
  // A file without one whole block would have the feeder rewind and retry without pause for ever.
  if (f && std::fread(block, 1, sizeof block, f) != sizeof block) {
    std::fclose(f);
    f = nullptr;
  }
  if (!f) {
    std::printf("can't read live audio file %s\n", path.c_str());
    return -1;
  }
  // Undoes the trial read, so that the feeder begins with the first block.
  std::rewind(f);
  if (plat::thread_start_detached("demo audio", feed_demo_audio, f) != 0) {
    std::printf("Err:task create failed\r\n");
    std::fclose(f);
    return -1;
  }
  return 0;
}

int VEXO_APP_Start_Demo_Video(void) {
  const std::string path = "./demo_video.264";
  std::string data = read_file(path);
  if (data.empty()) {
    std::printf("can't read live video file %s\n", path.c_str());
    return -1;
  }
  std::printf("Dbg:start live video using %s\r\n", path.c_str());
  // The file's bytes are moved to the heap because the thread outlives this call.
  auto* job = new std::string(std::move(data));
  if (plat::thread_start_detached("demo video", feed_demo_video, job) != 0) {
    delete job;
    std::printf("Err:task create failed\r\n");
    return -1;
  }
  return 0;
}

void VEXO_APP_Usage(const char* prog) {
  std::printf("%s -m mode -t token -r raw path -h\n", prog ? prog : "");
  std::printf(
      "\t m: 0-WIFI_INIT_AUTO 1-WIFI_INIT_AP 2-WIFI_INIT_DEBUG, refer to WIFI_INIT_MODE_E\n\t t: "
      "token get form "
      "qrcode info\n\t r: raw source file path\n\t h: help info");
}
