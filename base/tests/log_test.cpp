// The log call: filtering, header, line end and cut, sinks, and logging from many threads.
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/os/manual_clock.h"
#include "base/time/service_time.h"

namespace {

// Drives the log call and checks what reaches the sinks. Sinks are plain functions with no context
// argument, so they record into these globals, which one mutex guards because the last test logs
// from many threads. The fixture rebuilds the log manager and empties the records before each
// test, so counts start from zero. A test then logs and reads back the collected lines, the sink
// order or the text of a user file.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_order;

void sink_a(const char* line) {
  std::lock_guard<std::mutex> g(g_lines_mutex);
  g_lines.emplace_back(line);
  g_order.emplace_back("a");
}
void sink_b(const char*) {
  std::lock_guard<std::mutex> g(g_lines_mutex);
  g_order.emplace_back("b");
}
void sink_a2(const char*) {
  std::lock_guard<std::mutex> g(g_lines_mutex);
  g_order.emplace_back("a2");
}
void quiet(const char*) {}

// Returns a copy, so callers can walk the lines without holding the mutex the sinks need.
std::vector<std::string> lines() {
  std::lock_guard<std::mutex> g(g_lines_mutex);
  return g_lines;
}

// A fresh manager whose only sink collects lines; "def_output" prints nothing.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(1024); }
  // Leaves a manager printing through uni_log_output, so tests that run later still have a log.
  void TearDown() override {
    log_mng_release();
    log_mng_init(LOG_LEVEL_DEBUG, 1024, uni_log_output);
  }
  void fresh(int32_t size) {
    log_mng_release();
    ASSERT_EQ(0, log_mng_init(LOG_LEVEL_DEBUG, size, quiet));
    ASSERT_EQ(0, log_add_output("collect", sink_a));
    // Cleared last, so anything logged during the setup above is dropped too.
    std::lock_guard<std::mutex> g(g_lines_mutex);
    g_lines.clear();
    g_order.clear();
  }
};

TEST_F(LogTest, LevelsFilterAgainstTheThreshold) {
  // 6 and -1 are outside the level range and give -2; 5 is a valid level but beyond the DEBUG
  // threshold, so it is filtered.
  struct Case {
    int level;
    int32_t want;
  } cases[] = {{6, -2}, {-1, -2}, {5, LOG_ERR_FILTERED}, {4, 0}, {0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, log_print(nullptr, static_cast<LOG_LEVEL_E>(c.level), "f.c", 1, "fn", "x"))
        << c.level;
  }
  // Only levels 4 and 0 reached the sink.
  EXPECT_EQ(2u, lines().size());
  EXPECT_EQ(-2, log_set_level(static_cast<LOG_LEVEL_E>(6)));
  EXPECT_EQ(0, log_set_level(LOG_LEVEL_TRACE));
  EXPECT_EQ(0, PR_TRACE("now passes"));
}

TEST_F(LogTest, HeaderNamesTheFileAfterTheLastSlash) {
  // A backslash splits the path only when there is no slash: "a/b\c.c" keeps "b\c.c", while
  // "x\y.c" becomes "y.c".
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"a/b\\c.c", "b\\c.c"}, {"x\\y.c", "y.c"}, {"plain.c", "plain.c"}, {nullptr, "Null"}};
  for (const auto& c : cases) {
    ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_WARN, c.path, 42, "fn", "v=%d", 7));
    const std::string line = lines().back();
    EXPECT_NE(std::string::npos, line.find(std::string("[") + c.shown + ":42] v=7\r\n")) << line;
    // The time varies with the run, so only its shape is checked; "--" follows the seconds while
    // milliseconds are off.
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"(^\[\d\d-\d\d \d\d:\d\d:\d\d-- VEXO Warn\]\[)")))
        << line;
  }
}

TEST_F(LogTest, ModulesHaveTheirOwnThreshold) {
  ASSERT_EQ(0, log_add_module("mqtt", LOG_LEVEL_NOTICE));
  // The manager's own DEBUG threshold would let INFO through; the module's NOTICE decides.
  EXPECT_EQ(LOG_ERR_FILTERED, log_print("mqtt", LOG_LEVEL_INFO, "m.c", 1, "f", "x"));
  EXPECT_EQ(0, log_print("mqtt", LOG_LEVEL_NOTICE, "m.c", 1, "f", "x"));
  EXPECT_NE(std::string::npos, lines().back().find("mqtt Notice]"));
  // An unknown module is the default one.
  EXPECT_EQ(0, log_print("nobody", LOG_LEVEL_DEBUG, "m.c", 1, "f", "x"));
  EXPECT_NE(std::string::npos, lines().back().find("VEXO Debug]"));
  int32_t lvl = -1;
  // Unlike log_print, the level calls do not fall back to the default module.
  EXPECT_EQ(LOG_ERR_NO_MODULE, log_get_module_level("nobody", &lvl));
  EXPECT_EQ(LOG_ERR_NO_MODULE, log_set_module_level("nobody", LOG_LEVEL_ERR));
  EXPECT_EQ(0, log_del_module("mqtt"));
  EXPECT_EQ(LOG_ERR_NO_MODULE, log_del_module("mqtt"));
}

TEST_F(LogTest, LongLinesAreCutAndAlwaysEndTheLine) {
  fresh(64);
  const std::string longtext(200, 'x');
  ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "fn", "%s", longtext.c_str()));
  const std::string line = lines().back();
  // A 64-byte buffer holds 63 characters and the terminating NUL, so the line end sits at indexes
  // 61 and 62.
  EXPECT_EQ(63u, line.size());
  EXPECT_EQ("\r\n", line.substr(61));
  // A header alone longer than the buffer still leaves a well-formed line in bounds.
  const std::string name(150, 'm');
  ASSERT_EQ(0, log_add_module(name.c_str(), LOG_LEVEL_TRACE));
  ASSERT_EQ(0, log_print(name.c_str(), LOG_LEVEL_ERR, "f.c", 1, "fn", "tail"));
  EXPECT_EQ(63u, lines().back().size());
  EXPECT_EQ("\r\n", lines().back().substr(61));
}

TEST_F(LogTest, EmptyMessageReachesNoSink) {
  const char* empty = "";
  // The header alone does not count as a line to deliver.
  EXPECT_EQ(LOG_ERR_FORMAT, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "fn", empty, 0));
  EXPECT_EQ(LOG_ERR_FORMAT, log_print_raw(empty, 0));
  EXPECT_TRUE(lines().empty());
}

TEST_F(LogTest, NewestSinkFirstAndReplacedSinkKeepsItsPlace) {
  ASSERT_EQ(0, log_add_output("b", sink_b));
  ASSERT_EQ(0, log_add_output("collect", sink_a2));  // replaces in place
  ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "fn", "x"));
  {
    // This scope ends before the next log_print, because the sinks lock the same non-recursive
    // mutex and would deadlock.
    std::lock_guard<std::mutex> g(g_lines_mutex);
    EXPECT_EQ((std::vector<std::string>{"b", "a2"}), g_order);
  }
  log_del_output("not-there");
  log_del_output("b");
  ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "fn", "x"));
  std::lock_guard<std::mutex> g(g_lines_mutex);
  // Two entries from the first call, plus "a2" alone once "b" is gone.
  EXPECT_EQ(3u, g_order.size());
}

TEST_F(LogTest, UserFileGetsLinesAndRawText) {
  char buf[256] = {};
  FILE* f = fmemopen(buf, sizeof(buf), "w");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, log_set_usr_file(nullptr));  // a NULL file writes nothing
  ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "fn", "dropped"));
  ASSERT_EQ(0, log_set_usr_file(f));
  ASSERT_EQ(0, log_print_raw("raw %d|", 5));
  ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 1, "fn", "kept"));
  // Closing flushes the stream into buf, which is read next.
  fclose(f);
  const std::string text(buf);
  // Raw text gets neither header nor line end, so the next line's "[" follows it directly.
  EXPECT_EQ(0u, text.find("raw 5|["));
  EXPECT_NE(std::string::npos, text.find("kept\r\n"));
  EXPECT_EQ(std::string::npos, text.find("dropped"));
}

TEST_F(LogTest, MillisecondsAreNotPadded) {
  gw::base::ScopedManualClock clock(1000000);
  gw::base::time_reset();
  ASSERT_EQ(0, uni_time_init());
  // 3007 ms after the time was initialised is 3 s and 7 ms, shown as ":7" and not ":007"; the
  // clock's starting value does not show.
  clock->advance(3007);
  ASSERT_EQ(0, log_set_ms_time(1));
  ASSERT_EQ(0, log_print(nullptr, LOG_LEVEL_ERR, "f.c", 9, "fn", "x"));
  EXPECT_EQ(0u, lines().back().find("[01-01 00:00:03:7 VEXO Err][f.c:9] x\r\n")) << lines().back();
  gw::base::time_reset();
}

// Lines never interleave and sinks can come and go while eight threads log; the tick
// wrapping meanwhile (the time call logs it) must not lock anyone out.
TEST_F(LogTest, ManyThreadsLogWhileSinksChangeAndTheTickWraps) {
  // The churn thread advances 1 ms per round, so the tick wraps on its 50th.
  gw::base::ScopedManualClock clock((1ull << 32) - 50);
  gw::base::time_reset();
  ASSERT_EQ(0, log_set_level(LOG_LEVEL_TRACE));
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([t] {
      for (int i = 0; i < 300; ++i) PR_TRACE("thread %d line %d", t, i);
    });
  }
  std::thread churn([&] {
    while (!stop.load()) {
      log_add_output("b", sink_b);
      log_del_output("b");
      clock->advance(1);
    }
  });
  for (auto& th : loggers) th.join();
  // Set only after the loggers are joined, so sinks keep changing as long as lines are being
  // written.
  stop.store(true);
  churn.join();
  const auto all = lines();
  int ours = 0;
  for (const auto& l : all) {
    ASSERT_EQ("\r\n", l.substr(l.size() - 2));
    // The wrap adds a log line of its own, so only lines with the loggers' text count towards the
    // 2400.
    if (l.find("line ") != std::string::npos) ++ours;
  }
  EXPECT_EQ(8 * 300, ours);
  gw::base::time_reset();
}

}  // namespace
