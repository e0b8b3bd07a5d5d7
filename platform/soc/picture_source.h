// The door station's picture on the emulated board: a synthetic scene with a clock and a scripted
// visitor, or a raw file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/soc/soc_internal.h"

namespace plat::soc {

class PictureSource {
 public:
  // Renders frame number n at w x h. The background drifts slowly and the clock changes each
  // second, both below the motion thresholds; the visitor is a dark figure that walks in and sways.
  void render(uint64_t n, int w, int h, Picture& out);
  void set_raw_file(const std::string& path) { raw_path_ = path; }
  void set_visitor(bool present);

 private:
  bool read_raw(uint64_t n, int w, int h, Picture& out);
  std::string raw_path_;
  std::vector<uint8_t> row_;  // one row of the wall
  bool visitor_ = false;
  int visitor_steps_ = 0;  // frames since the visitor started walking in
};

}  // namespace plat::soc
