// Threads started through plat::thread_start carry the name they were started under, as the kernel
// shows it (its first 15 characters), joined or detached; a function that names its thread itself
// keeps its own name.
#include "platform/thread_start.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

namespace {

std::string kernel_name() {
  std::string name;
  std::getline(std::ifstream("/proc/thread-self/comm"), name);
  return name;
}

TEST(ThreadStart, EveryThreadCarriesTheNameItWasStartedUnder) {
  const struct {
    const char* what;
    const char* shown;
  } cases[] = {
      {"bus hub", "bus hub"},
      {"SendImageThread", "SendImageThread"},
      {"low-power listener", "low-power liste"},
  };
  for (const auto& c : cases) {
    std::string joined;
    std::thread t;
    ASSERT_EQ(plat::thread_start(
                  &t, c.what, [](std::string* out, int) { *out = kernel_name(); }, &joined, 0),
              0);
    t.join();
    EXPECT_EQ(joined, c.shown);

    std::promise<std::string> name;
    std::future<std::string> got = name.get_future();
    ASSERT_EQ(plat::thread_start_detached(
                  c.what, [](std::promise<std::string> p) { p.set_value(kernel_name()); },
                  std::move(name)),
              0);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
    EXPECT_EQ(got.get(), c.shown);
  }

  std::string own;
  std::thread t;
  ASSERT_EQ(plat::thread_start(&t, "started as",
                               [&own] {
                                 prctl(PR_SET_NAME, "named itself");
                                 own = kernel_name();
                               }),
            0);
  t.join();
  EXPECT_EQ(own, "named itself");
}

}  // namespace
