// What every test of the cloud side starts from: the base log to standard output at the
// GW_CLOUD_LOG level (warnings and errors without it) and the hook doubles.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log/log.h"
#include "hook_doubles.h"

class CloudTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* e = std::getenv("GW_CLOUD_LOG");
    int level = e && *e ? std::atoi(e) : LOG_LEVEL_WARN;
    if (level < LOG_LEVEL_ERR || level > LOG_LEVEL_TRACE) level = LOG_LEVEL_WARN;
    log_mng_init(static_cast<LOG_LEVEL_E>(level), 1024, uni_log_output);
    hookdbl::install();
  }
};

// Put once in one test file of a binary.
#define CLOUD_TEST_ENVIRONMENT                          \
  static ::testing::Environment* const kCloudTestEnv_ = \
      ::testing::AddGlobalTestEnvironment(new CloudTestEnvironment)
