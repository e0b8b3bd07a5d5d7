// Helpers shared by the peer-to-peer library tests: hex text, running helper programs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace p2ptest {

std::vector<uint8_t> from_hex(const std::string& hex);  // whitespace ignored
std::string to_hex(const uint8_t* p, size_t n);
// Runs argv (no shell) with input on its standard input; returns its standard output.
std::string run_program(const std::vector<std::string>& argv, const std::string& input,
                        int* status = nullptr);
std::string source_path(const std::string& rel);

}  // namespace p2ptest
