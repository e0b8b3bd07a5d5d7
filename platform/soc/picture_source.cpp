#include "platform/soc/picture_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace plat::soc {
namespace {

// 3x5 digits for the scene's own clock.
const uint16_t kDigits[10] = {0x7B6F, 0x2492, 0x73E7, 0x73CF, 0x5BC9,
                              0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

void fill_rect(Picture& p, int x0, int y0, int w, int h, uint8_t yv, uint8_t uv, uint8_t vv) {
  int x1 = std::min(p.w, x0 + w), y1 = std::min(p.h, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  if (x1 <= x0 || y1 <= y0) return;
  for (int y = y0; y < y1; ++y) std::memset(&p.y[size_t(y) * p.w + x0], yv, size_t(x1 - x0));
  int cw = p.w / 2;
  for (int y = y0 / 2; y < (y1 + 1) / 2 && y < p.h / 2; ++y) {
    std::memset(&p.u[size_t(y) * cw + x0 / 2], uv, size_t((x1 + 1) / 2 - x0 / 2));
    std::memset(&p.v[size_t(y) * cw + x0 / 2], vv, size_t((x1 + 1) / 2 - x0 / 2));
  }
}

}  // namespace

void PictureSource::set_visitor(bool present) {
  if (present && !visitor_) visitor_steps_ = 0;
  visitor_ = present;
}

bool PictureSource::read_raw(uint64_t n, int w, int h, Picture& out) {
  FILE* f = std::fopen(raw_path_.c_str(), "rb");
  if (!f) return false;
  size_t frame = size_t(w) * h * 3 / 2;
  std::fseek(f, 0, SEEK_END);
  long len = std::ftell(f);
  bool ok = false;
  if (len >= long(frame)) {
    long frames = len / long(frame);
    std::fseek(f, long(n % uint64_t(frames)) * long(frame), SEEK_SET);
    ok = std::fread(out.y.data(), 1, out.y.size(), f) == out.y.size() &&
         std::fread(out.u.data(), 1, out.u.size(), f) == out.u.size() &&
         std::fread(out.v.data(), 1, out.v.size(), f) == out.v.size();
  }
  std::fclose(f);
  return ok;
}

void PictureSource::render(uint64_t n, int w, int h, Picture& out) {
  // Every byte is written below (or read from the file), so the last frame's planes are reused.
  out.reshape(w, h);
  if (!raw_path_.empty() && read_raw(n, w, h, out)) return;
  w = out.w;  // an odd size is drawn on its even part, inside the planes
  h = out.h;
  // A wall with a slow horizontal gradient that drifts one step every frame, in 16 bands that
  // brighten towards the bottom: each band's row is made once and copied down the band.
  row_.resize(size_t(w));
  int band = -1;
  for (int y = 0; y < h; ++y) {
    if ((y * 16) / h != band) {
      band = (y * 16) / h;
      for (int x = 0; x < w; ++x) row_[size_t(x)] = uint8_t(110 + ((x + int(n)) % 64) / 4 + band);
    }
    std::memcpy(&out.y[size_t(y) * w], row_.data(), size_t(w));
  }
  std::memset(out.u.data(), 120, out.u.size());
  std::memset(out.v.data(), 132, out.v.size());
  // A door frame, faint so it never counts as motion.
  fill_rect(out, w * 3 / 8, h / 6, w / 4, h * 5 / 6, 100, 118, 134);
  // The scene's clock (HHMMSS) in low contrast at the bottom right.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  int digits[6] = {tm.tm_hour / 10, tm.tm_hour % 10, tm.tm_min / 10,
                   tm.tm_min % 10,  tm.tm_sec / 10,  tm.tm_sec % 10};
  int cell = std::max(2, h / 120);
  int ox = w - 6 * 4 * cell - 8, oy = h - 6 * cell - 8;
  for (int d = 0; d < 6; ++d)
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c)
        if (kDigits[digits[d]] & (1u << (14 - (r * 3 + c))))
          fill_rect(out, ox + d * 4 * cell + c * cell, oy + r * cell, cell, cell, 130, 120, 132);
  if (visitor_) {
    // Walks in from the left over 50 frames, then sways by a few pixels while standing at the door.
    ++visitor_steps_;
    int target = w / 2 - w / 16;
    int x = visitor_steps_ < 50 ? (target * visitor_steps_) / 50
                                : target + ((visitor_steps_ / 3) % 2 ? w / 40 : 0);
    fill_rect(out, x, h / 4, w / 8, h * 3 / 4, 30, 140, 120);         // body
    fill_rect(out, x + w / 40, h / 8, w / 13, h / 8, 170, 110, 150);  // head
  }
}

}  // namespace plat::soc
