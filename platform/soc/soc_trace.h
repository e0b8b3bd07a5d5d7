// The ordered trace of the SoC calls the gateway made, which set-up tests compare with the expected
// order.
#pragma once
#include <string>
#include <vector>

namespace plat::soc {

// Appends one line ("MI_VPE_CreateChannel 0 1920x1080 fmt=0 mode=24"); per-frame calls are not
// traced.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> trace_lines();
void trace_clear();

}  // namespace plat::soc
