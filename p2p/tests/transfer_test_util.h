// What the transfer module's tests share: the base log kept in memory (so tests can look for
// what must never be logged), a store in a temporary folder and a clock whose sleeps pass at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/os/clock.h"

namespace transfertest {

// Starts the base log at trace level into memory (once per process) and forgets earlier lines.
void log_capture_start();
// Every line logged since log_capture_start.
std::vector<std::string> log_lines();
bool log_contains(const std::string& text);

// A fresh key-value store in a temporary folder for the cloud records.
void fresh_store();

// A shell command's standard output (for the real tools the media checks run).
std::string shell_output(const std::string& cmd);
// A whole file; empty when it cannot be read.
std::vector<uint8_t> slurp(const std::string& path);
// An Annex-B H.264 stream cut into access units, each ending with its one picture unit, and
// whether it holds an IDR picture.
std::vector<std::pair<std::vector<uint8_t>, bool>> access_units(const std::vector<uint8_t>& es);

// Sleeps move the time on by what was asked and return at once (after real_us microseconds).
class FastClock : public gw::base::Clock {
 public:
  uint64_t now_ms() override { return now_.load(); }
  void sleep_ms(uint32_t ms) override;
  std::atomic<uint64_t> now_{1000000};
  uint32_t real_us = 0;
};

}  // namespace transfertest
