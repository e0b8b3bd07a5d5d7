/*
 * Takes a log sequence through its life: entries go in, an error entry closes it, only then can it
 * be rendered as text, and a reset opens it for new entries. The error callback notes its repeat
 * counts in g_repeats, which the first test compares at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/mem/mem_pool.h"
#include "cloud/log/log_seq.h"

namespace {

std::vector<int> g_repeats;
void on_err(LOG_SEQ_S*, uint32_t, uint8_t repeat) {
  g_repeats.push_back(repeat);
}

LOG_SEQ_DATA_S seq_entry(uint8_t id, uint8_t type, int32_t v = 0) {
  LOG_SEQ_DATA_S e{};
  e.id = id;
  e.type = type;
  e.val.i = v;
  return e;
}

std::string render(LOG_SEQ_S* s) {
  char* t = nullptr;
  if (make_log_seq_string(s, &t) != 0) return "<err>";
  std::string r = t;
  Free(t);
  return r;
}

// Cuts off the name, time and erc pieces, leaving the bracketed entries to compare exactly.
std::string events(const std::string& r) {
  return r.substr(r.find('['));
}

TEST(LogSeq, RecordsRendersAndCountsRepeats) {
  LOG_SEQ_S* s = nullptr;
  EXPECT_EQ(create_log_seq("a_name_too_long_x", on_err, &s), -2);
  ASSERT_EQ(create_log_seq("timer", on_err, &s), 0);
  // Three entries with the same id collapse into one that shows the last value, 7:3. Each
  // temporary lives only until its insert call ends.
  for (int v : {1, 2, 3}) insert_log_seq(s, &(const LOG_SEQ_DATA_S&)seq_entry(7, LOG_SEQ_INT, v));
  EXPECT_EQ(make_log_seq_string(s, nullptr), -2);
  char* t = nullptr;
  EXPECT_EQ(make_log_seq_string(s, &t), OPRT_LOG_SEQ_NOT_CLOSED);
  auto e = seq_entry(9, LOG_SEQ_HEX, 255);
  ASSERT_EQ(insert_error_log_seq(s, &e), 0);
  std::string r = render(s);
  EXPECT_EQ(r.substr(0, 16), "timer | 30.01 | ");
  EXPECT_NE(r.find("erc:0"), std::string::npos);
  EXPECT_EQ(events(r), "[7:3 | 9:0xff]");
  // Closed: refused, history kept (also for the repeat shortcut).
  auto same = seq_entry(9, LOG_SEQ_HEX, 1);
  EXPECT_EQ(insert_log_seq(s, &same), OPRT_LOG_SEQ_CLOSED);
  EXPECT_EQ(insert_error_log_seq(s, &e), OPRT_LOG_SEQ_CLOSED);
  EXPECT_EQ(events(render(s)), "[7:3 | 9:0xff]");
  reset_log_seq(s);
  insert_error_log_seq(s, &e);
  // The two refused inserts did not reach the callback. The repeat count survives the reset, so
  // the same error gives 0 and then 1.
  EXPECT_EQ(g_repeats, (std::vector<int>{0, 1}));
  release_log_seq(s);
}

TEST(LogSeq, RingKeepsTheNewestNineBeforeTheError) {
  LOG_SEQ_S* s = nullptr;
  ASSERT_EQ(create_log_seq("smt_cfg", nullptr, &s), 0);
  // Of the 12 ids the oldest three drop out, leaving 4 to 12 before the error.
  for (int i = 1; i <= 12; i++) {
    auto e = seq_entry((uint8_t)i, LOG_SEQ_ID);
    insert_log_seq(s, &e);
  }
  LOG_SEQ_DATA_S err{};
  err.id = 99;
  err.type = LOG_SEQ_STR;
  strcpy(err.val.str, "boom");
  insert_error_log_seq(s, &err);
  // No time and erc pieces for the provisioning sequences.
  EXPECT_EQ(render(s), "smt_cfg | 30.01 | [4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 99:boom]");
  release_log_seq(s);
}

}  // namespace
