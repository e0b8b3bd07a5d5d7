// Weak stand-ins for the application's cloud glue: ring-buffer puts are kept for tests to read.
#include "tests/fakes/app_glue_fake.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "app/cloud_glue.h"

#define WEAK __attribute__((weak))

namespace {
// Never destroyed: detached threads of the code under test may still record while the process exits.
std::mutex& g_mu = *new std::mutex;
std::vector<FakePutFrame>& g_frames = *new std::vector<FakePutFrame>;
std::set<std::string>& g_logged = *new std::set<std::string>;
std::atomic<int> g_free_size{0};
std::atomic<int> g_human_filter{2};

void note(const char* name) {
  std::lock_guard lock(g_mu);
  if (g_logged.insert(name).second) std::printf("fake: %s\n", name);
}
}  // namespace

std::vector<FakePutFrame> app_glue_fake_frames() {
  std::lock_guard lock(g_mu);
  return g_frames;
}
void app_glue_fake_clear() {
  std::lock_guard lock(g_mu);
  g_frames.clear();
}
void app_glue_fake_set_free_size(int result) { g_free_size = result; }
void app_glue_fake_set_human_filter(int result) { g_human_filter = result; }

WEAK std::atomic<int32_t> gMqttOnline{0};
WEAK std::atomic<int32_t> gMotionAlarm{0};

WEAK int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame) {
  note("VEXO_APP_Put_Frame");
  if (!frame) return -1;
  FakePutFrame f{channel, frame->type, std::vector<uint8_t>(frame->data, frame->data + frame->size), frame->pts};
  std::lock_guard lock(g_mu);
  if (g_frames.size() >= 4096) g_frames.erase(g_frames.begin(), g_frames.begin() + 1024);  // long runs stay bounded
  g_frames.push_back(std::move(f));
  return 0;
}
WEAK int CheckHumanFilter(void) { note("CheckHumanFilter"); return g_human_filter; }
WEAK int FreeSize(int) { note("FreeSize"); return g_free_size; }
WEAK int GetPlaybackStatus(void) { note("GetPlaybackStatus"); return 0; }
