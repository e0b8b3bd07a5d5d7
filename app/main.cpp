// The gateway's entry point: brings the device up in its fixed order, then idles.
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/app_query.h"
#include "app/cloud/cloud_main.h"
#include "app/sdcard/sd_card.h"
#include "app/startup/layer_hooks.h"
#include "base/os/adapter_init.h"
#include "core/board/peripherals.h"
#include "core/door/door_threads.h"
#include "core/intercom/serial_link.h"
#include "core/intercom/talk_process.h"
#include "core/log/app_log.h"
#include "core/net/net_manager.h"
#include "core/settings/app_settings.h"
#include "core/timer/time_task.h"
#include "media/audio/audio.h"
#include "media/motion/motion_detect.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_pipeline.h"
#include "platform/board/board.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"
#include "platform/heap_policy.h"
#include "platform/root_lock.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Set by the handler on whichever thread takes the signal, read by main: lock-free, so the handler
// may store it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);
void on_signal(int) {
  g_stop = 1;
}

// One gateway per device root, before anything of the root is touched: a second one would share
// the settings store, the board's control socket and the LAN ports with the first. 0 when held.
int hold_device_root() {
  pid_t holder = 0;
  int rc = plat::device_root_hold(&holder);
  if (rc == 0) return 0;
  const int err = errno;
  const std::string root = plat::device_root();
  if (rc == plat::kRootHeld && holder > 0) {
    std::fprintf(stderr,
                 "gateway: refused: another gateway (pid %d) holds the device root %s; stop it "
                 "first, or give another --root\n",
                 static_cast<int>(holder), root.c_str());
  } else if (rc == plat::kRootHeld) {
    std::fprintf(stderr,
                 "gateway: refused: another gateway (its pid out of sight here) holds the device "
                 "root %s; stop it first, or give another --root\n",
                 root.c_str());
  } else {
    std::fprintf(stderr, "gateway: cannot lock the device root %s (%s): %s\n", root.c_str(),
                 plat::device_root_lock_path().c_str(), std::strerror(err));
  }
  return -1;
}

void step(int n, const char* name) {
  ALOG_START_AT("main", "start-up step %d: %s", n, name);
}

// The order queues are private to this run; remove them whenever the process ends.
void leave(int code) {
  CloseOrderQueues();
  std::fflush(stdout);
  std::_Exit(code);
}

// A step that starts a thread the gateway cannot work without (the tick, the bus, the buttons,
// the cloud side): when no thread can be had, start-up ends with an error status.
void needed(int rc, const char* name) {
  if (rc == 0) return;
  ALOG_ERR_AT("main", "start-up step %s failed (%d), the gateway stops", name, rc);
  leave(EXIT_FAILURE);
}

constexpr const char* kUsage =
    "usage: gateway --root DIR\n"
    "The door-entry gateway on its board. DIR is the device root: the board's settings, SD card\n"
    "and device files live under it (GW_ROOT=DIR names it too). A root of / is the host's own\n"
    "filesystem, as on the device: give it only there.\n"
    "  --root DIR   the device root\n"
    "  -h, --help   this text\n";

// The device root from the command line or GW_ROOT. Without either the gateway would take the
// host's own "/" for the board's and fill it with device files, so it refuses; "/" stays possible
// when named. 0 to go on, else the exit status (the line is printed).
int read_command_line(int argc, char** argv) {
  std::string root;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg != "--root") {
      std::fprintf(stderr, "gateway: unknown argument '%s' (gateway --help tells the options)\n",
                   argv[i]);
      return 2;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      std::fprintf(stderr, "gateway: --root needs a folder: --root DIR\n");
      return 2;
    }
    root = argv[++i];
    named = true;
  }
  if (!named) {
    const char* env = std::getenv("GW_ROOT");
    if (env == nullptr || *env == '\0') {
      std::fprintf(stderr,
                   "gateway: refused: no device root; give --root DIR or set GW_ROOT=DIR (a "
                   "root of / is this host's own filesystem)\n");
      return 2;
    }
    root = env;
  }
  plat::set_device_root(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plat::heap_policy_set();
  if (const int rc = read_command_line(argc, argv); rc != 0) return rc < 0 ? EXIT_SUCCESS : rc;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (hold_device_root() != 0) return EXIT_FAILURE;
  // Before the board's threads: a JSON object one of them makes must go back where it came from.
  adapter_json_hooks_init();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  ALOG_START_AT("main", "gateway starting, device root %s", plat::device_root().c_str());
  if (plat::board_start() != 0) ALOG_ERR_AT("main", "the emulated board did not start");
  plat::board_set_app_query(AppQuery);
  plat::run_set_exit_hook(leave);
  RegisterLayerHooks();
  // Before any step: motion monitoring (step 12) already asks the door station for its picture
  // with a bus order, which waits in the queue until the intercom thread runs (step 14).
  CreateOrderQueues();

  step(1, "InitPeripherals");
  InitPeripherals();
  step(2, "hwl_bnw_station_conn");
  hwl_bnw_station_conn();
  step(3, "InitSDCard");
  InitSDCard();
  step(4, "MP4RecordInit");
  MP4RecordInit();
  step(5, "SysInit");
  SysInit();
  step(6, "LoadAppSettings");
  LoadAppSettings();
  step(7, "SetVideoDynamicsInfo");
  SetVideoDynamicsInfo(0);
  step(8, "VideoInit");
  VideoInit();
  step(9, "AudioInit");
  AudioInit();
  step(10, "MotionDetectStart");
  MotionDetectStart();
  step(11, "StartTimeTask");
  needed(StartTimeTask(), "StartTimeTask");
  step(12, "VexoMDMsgHandle");
  VexoMDMsgHandle(1);
  step(13, "pause 100 ms");
  timeval tv{0, 100000};
  select(0, nullptr, nullptr, nullptr, &tv);
  step(14, "StartTalkProcess");
  needed(StartTalkProcess(), "StartTalkProcess");
  step(15, "StartCardDetThread");
  StartCardDetThread();
  step(16, "StartDoorThreads");
  needed(StartDoorThreads(), "StartDoorThreads");
  step(17, "StartCloudMainThread");
  needed(StartCloudMainThread(), "StartCloudMainThread");
  ALOG_START_AT("main", "start-up done");

  // The kernel hands the stop signal to any thread of the process: a long sleep of this one, cut
  // short only when it is the one, let a stop wait up to 10 s (the recording then lost to the
  // caller's kill). Looked at every 100 ms.
  while (!g_stop) usleep(100 * 1000);
  std::printf("[main] stopping\n");
  // Stopped on purpose (Ctrl-C, the service stopped): the open recording is finished now, under
  // its name and length, instead of at the next start.
  MP4RecordShutdown();
#if defined(__SANITIZE_ADDRESS__)
  // The end leaves by _Exit, past the leak check a sanitizer build makes at exit. GW_LEAK_CHECK=1
  // has it made here, the other threads stopped where they are (and ASAN_OPTIONS not turning leak
  // detection off): a test stops the gateway once nothing is on its way, as a stop at any moment
  // may find a block in flight between threads.
  if (const char* v = std::getenv("GW_LEAK_CHECK"); v && std::strcmp(v, "1") == 0)
    __lsan_do_leak_check();
#endif
  leave(0);
}
