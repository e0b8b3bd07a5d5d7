// What the stand-ins of the application's cloud glue recorded, and knobs for their answers.
#pragma once
#include <cstdint>
#include <vector>

struct FakePutFrame {
  int channel;
  uint32_t type;
  std::vector<uint8_t> data;
  uint64_t pts;
};

std::vector<FakePutFrame> app_glue_fake_frames();
void app_glue_fake_clear();
void app_glue_fake_set_free_size(int result);
void app_glue_fake_set_human_filter(int result);
