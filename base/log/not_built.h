// One log line, the first time a function whose code is not built yet is called:
// "not built: <function>". Its strong stub then answers with its contract's error.
#pragma once
#include <mutex>

#include "base/log/log.h"

inline void log_not_built(std::once_flag& once, const char* file, int line, const char* func) {
  std::call_once(once,
                 [&] { log_print(NULL, LOG_LEVEL_ERR, file, line, func, "not built: %s", func); });
}

#define PR_NOT_BUILT()                                            \
  do {                                                            \
    static std::once_flag not_built_once_;                        \
    log_not_built(not_built_once_, __FILE__, __LINE__, __func__); \
  } while (0)
