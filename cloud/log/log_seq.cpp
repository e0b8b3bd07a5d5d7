/*
 * Records the latest events of a named procedure in a ring of ten and freezes them when an error
 * arrives. Ordinary inserts advance the ring; an error insert closes it, counts how often the same
 * error came in a row and calls the callback, which can then render the history as text. A closed
 * sequence refuses further events until it is reset, and rendering works only while it is closed.
 * One mutex guards the whole state and is released before the callback runs.
 */
#include "cloud/log/log_seq.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/mem/mem_pool.h"
#include "cloud/port/sdk_port.h"

struct LOG_SEQ_S {
  char name[16];
  uint32_t err_time;
  std::mutex mu;
  LOG_SEQ_ERR_CB cb;
  uint8_t repeat;
  // The error that closed the sequence last, kept across a reset so that repeats can be
  // recognised; id 0xFF means there was none yet.
  LOG_SEQ_DATA_S last_err;
  uint8_t state;  // 0 empty, 1 recording, 2 closed
  // Slot for the next event. After an error it stays on the slot that holds the error.
  uint8_t wr;
  uint8_t cnt;
  LOG_SEQ_DATA_S ring[10];
};

namespace {

const size_t kMaxName = 15;
const size_t kMaxText = 241;

std::string mmdd_hms(uint32_t t) {
  time_t tt = (time_t)t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  char b[32];
  snprintf(b, sizeof b, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return b;
}

std::string event_text(const LOG_SEQ_DATA_S& e) {
  char b[64];
  switch (e.type) {
    case LOG_SEQ_ID:
      snprintf(b, sizeof b, "%d", e.id);
      break;
    case LOG_SEQ_INT:
      snprintf(b, sizeof b, "%d:%d", e.id, e.val.i);
      break;
    case LOG_SEQ_HEX:
      snprintf(b, sizeof b, "%d:0x%x", e.id, e.val.u);
      break;
    case LOG_SEQ_TIME:
      snprintf(b, sizeof b, "%d:%s", e.id, mmdd_hms(e.val.u).c_str());
      break;
    case LOG_SEQ_STR:
      snprintf(b, sizeof b, "%d:%.*s", e.id, (int)sizeof e.val.str, e.val.str);
      break;
    default:
      snprintf(b, sizeof b, "%d", e.id);
  }
  return b;
}

// Writes at wr without moving it. insert_log_seq advances wr afterwards, while
// insert_error_log_seq leaves it, and make_log_seq_string relies on that difference.
void store(LOG_SEQ_S* s, const LOG_SEQ_DATA_S* ev) {
  s->ring[s->wr] = *ev;
  if (s->cnt < 10) s->cnt++;
}

}  // namespace

int create_log_seq(const char* name, LOG_SEQ_ERR_CB cb, LOG_SEQ_S** out) {
  if (!name || !out) return -2;
  if (strlen(name) > kMaxName) {
    PR_ERR("strlen(ls_name):%zu is too long,the max len is %zu", strlen(name), kMaxName);
    return -2;
  }
  auto* s = new (std::nothrow) LOG_SEQ_S{};
  if (!s) return -3;
  snprintf(s->name, sizeof s->name, "%s", name);
  s->cb = cb;
  s->last_err.id = 0xFF;
  *out = s;
  return 0;
}

int insert_log_seq(LOG_SEQ_S* s, const LOG_SEQ_DATA_S* ev) {
  if (!s || !ev) return -2;
  PR_TRACE("seq: %d", ev->id);
  std::lock_guard<std::mutex> lk(s->mu);
  // A closed sequence keeps its history: checked before the repeat shortcut.
  if (s->state == 2) return OPRT_LOG_SEQ_CLOSED;
  if (s->cnt) {
    // (wr + 9) % 10 is the slot before wr without going negative: with wr = 0 it gives 9.
    LOG_SEQ_DATA_S& newest = s->ring[(s->wr + 9) % 10];
    if (newest.id == ev->id && newest.type == ev->type) {
      // The same event in a row takes no new slot but updates the value, so a repeated step cannot
      // push the rest of the history out of the ring.
      newest.val = ev->val;
      return 0;
    }
  }
  s->state = 1;
  store(s, ev);
  s->wr = (s->wr + 1) % 10;
  return 0;
}

int insert_error_log_seq(LOG_SEQ_S* s, const LOG_SEQ_DATA_S* ev) {
  if (!s || !ev) return -2;
  uint32_t t;
  uint8_t rep;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->state == 2) return OPRT_LOG_SEQ_CLOSED;
    s->state = 2;
    store(s, ev);
    s->err_time = t = sdk_time_s();
    // memcmp covers all 24 bytes, padding and the unused part of val included, so callers have to
    // clear an event before filling it or equal errors will look different.
    if (s->last_err.id == 0xFF || memcmp(&s->last_err, ev, sizeof *ev) != 0) {
      s->repeat = 0;
      s->last_err = *ev;
    } else {
      // An 8-bit count: after 255 it goes on with 0.
      s->repeat++;
    }
    rep = s->repeat;
  }
  // The callback may call make_log_seq_string, which takes the same non-recursive mutex and would
  // block if it were still held here.
  if (s->cb) s->cb(s, t, rep);  // with the mutex released
  return 0;
}

int reset_log_seq(LOG_SEQ_S* s) {
  if (!s) return -2;
  std::lock_guard<std::mutex> lk(s->mu);
  // last_err and repeat are left alone on purpose: if the next run ends in the same error, it
  // counts as a repeat.
  s->state = 0;
  s->wr = 0;
  s->cnt = 0;
  s->err_time = 0;
  return 0;
}

int make_log_seq_string(LOG_SEQ_S* s, char** out) {
  if (!s || !out) return -2;
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->state != 2) return OPRT_LOG_SEQ_NOT_CLOSED;
  const char* sep = " | ";
  std::string t = std::string(s->name) + sep + "30.01" + sep;
  // Sequences with these two names are rendered without the error time and the repeat count.
  if (strcmp(s->name, "ap_cfg") && strcmp(s->name, "smt_cfg"))
    t += mmdd_hms(s->err_time) + sep + "erc:" + std::to_string(s->repeat) + sep;
  t += "[";
  // The error event stays at the write index: oldest first, the closing error last.
  uint8_t first = s->cnt < 10 ? 0 : (uint8_t)((s->wr + 1) % 10);
  for (uint8_t k = 0; k < s->cnt; k++) {
    if (k) t += sep;
    t += event_text(s->ring[(first + k) % 10]);
  }
  t += "]";
  // Cutting drops the end of the text, where the newest events and the closing bracket are.
  if (t.size() > kMaxText) t.resize(kMaxText);
  *out = static_cast<char*>(Malloc(kMaxText + 1));
  if (!*out) return -3;
  memcpy(*out, t.c_str(), t.size() + 1);
  return 0;
}

int change_log_seq_name(LOG_SEQ_S* s, const char* name) {
  if (!s || !name) return -2;
  if (strlen(name) > kMaxName) {
    PR_ERR("%s is too long", name);
    return -2;
  }
  std::lock_guard<std::mutex> lk(s->mu);
  snprintf(s->name, sizeof s->name, "%s", name);
  return 0;
}

// Takes no lock, so no other thread may still be using the sequence. Null is accepted, as delete
// ignores it.
int release_log_seq(LOG_SEQ_S* s) {
  delete s;
  return 0;
}
