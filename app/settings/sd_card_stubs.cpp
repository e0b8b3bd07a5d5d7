// The SD-card helpers the card monitor of the stream storage calls are not built yet: they answer
// as a board without a card.
#include <atomic>
#include <cstdio>

#include "camera/stream_storage/sd_card_hooks.h"

namespace {

void not_built(std::atomic<bool>& logged, const char* name) {
  if (!logged.exchange(true)) std::printf("not built: %s\n", name);
}

constexpr int kNoCard = 5;

}  // namespace

extern "C" int get_sd_card_status(void) {
  static std::atomic<bool> logged{false};
  not_built(logged, "get_sd_card_status");
  return kNoCard;
}

extern "C" void get_sd_card_capacity(uint32_t* total, uint32_t* used, uint32_t* free_kb) {
  static std::atomic<bool> logged{false};
  not_built(logged, "get_sd_card_capacity");
  if (total) *total = 0;
  if (used) *used = 0;
  if (free_kb) *free_kb = 0;
}

extern "C" const char* get_sd_mount_path(void) {
  return "/mnt/sdcard";
}

extern "C" int get_sd_write_mode(void) {
  static std::atomic<bool> logged{false};
  not_built(logged, "get_sd_write_mode");
  return 0;
}

extern "C" void remount_sd_card(void) {
  static std::atomic<bool> logged{false};
  not_built(logged, "remount_sd_card");
}
