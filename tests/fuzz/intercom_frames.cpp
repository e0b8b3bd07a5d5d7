// Fuzzes the intercom byte stream: the link's gatherer and rings, then the handling of every
// frame that comes out, with the application's clock faked so no wait takes real time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/serial_link.h"
#include "core/intercom/talk_process.h"
#include "platform/device_root.h"
#include "temp_folder.h"

namespace {
uint64_t g_now = 1;
uint64_t now_ms() {
  return g_now;
}
void sleep_ms(uint32_t ms) {
  g_now += ms;
}
time_t wall() {
  return 0;
}
int set_wall(time_t) {
  return 0;
}
const APP_CLOCK_OPS_S kClock{now_ms, sleep_ms, wall, set_wall};

bool Init() {
  const char* root = fuzz_temp_folder("gw_fuzz_intercom");
  plat::set_device_root(root ? root : "/tmp");
  std::filesystem::create_directories(std::string(root ? root : "/tmp") + "/DeviceInfo");
  AppClockInstall(&kClock);
  SerialSetPortFd(-1);
  SerialLinkInit(SERIAL_TALK_PORT);
  if (!std::getenv("GW_FUZZ_VERBOSE")) std::freopen("/dev/null", "w", stdout);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Init();
  (void)ready;
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads, as a port delivers it.
  const size_t chunk = 1 + data[0] % 12;
  uint8_t frame[12];
  for (size_t off = 1; off < size; off += chunk) {
    for (size_t i = off; i < off + chunk && i < size; ++i)
      SerialRecvByte(SERIAL_TALK_PORT, data[i]);
    g_now += 10;
    SerialLinkService(SERIAL_TALK_PORT);
    while (SerialGetFrame(frame, SERIAL_TALK_PORT)) HandleReceivedFrame(frame);
  }
  if (size >= 13) {
    uint8_t raw[12];
    std::copy(data + 1, data + 13, raw);
    (void)IsUnlockConfigFrame(raw, 12);
    (void)DecodeBase240(raw);
  }
  return 0;
}
