/*
 * Gathers numbered entries into one sequence shared by the process and, when an error entry ends
 * it, has the text posted to the log service's message thread. The public adders build a zeroed
 * entry, fetch the sequence through seq() and insert it; the error adders go through close_with,
 * which also empties the sequence. notify_log_seq_init has to succeed first: until then the adders
 * find no sequence and drop their entry.
 */
#include "camera/notify/notify_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/mem/mem_pool.h"
#include "camera/notify/notify.h"
#include "cloud/log/log_seq.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"

namespace {

std::mutex g_seq_mu;         // creation of the sequence
LOG_SEQ_S* g_seq = nullptr;  // lives for the process once made
constexpr uint16_t kNoMsgId = 0xFFFF;

// The lock covers just the pointer read, so callers insert, and the callback runs, without holding
// it.
LOG_SEQ_S* seq() {
  std::lock_guard<std::mutex> lk(g_seq_mu);
  return g_seq;
}

LOG_SEQ_DATA_S entry(uint8_t id, LOG_SEQ_TP_E type) {
  LOG_SEQ_DATA_S e;
  std::memset(&e, 0, sizeof e);
  e.id = id;
  e.type = type;
  return e;
}

LOG_SEQ_DATA_S num_entry(uint8_t id, int32_t v) {
  LOG_SEQ_DATA_S e = entry(id, LOG_SEQ_INT);
  e.val.i = v;
  return e;
}

LOG_SEQ_DATA_S text_entry(uint8_t id, const char* text) {
  LOG_SEQ_DATA_S e = entry(id, LOG_SEQ_STR);
  std::snprintf(e.val.str, 17, "%s", text ? text : "");  // up to 16 characters, zero-padded
  return e;
}

void close_with(const LOG_SEQ_DATA_S& e) {
  LOG_SEQ_S* s = seq();
  if (!s) return;
  insert_error_log_seq(s, &e);  // the callback posts the closed sequence
  reset_log_seq(s);
}

}  // namespace

// Renders the closed sequence and hands it to the online log service's message thread.
extern "C" void log_notify_err_log_seq_cb(LOG_SEQ_S* s, uint32_t, uint8_t) {
  char* text = nullptr;
  if (!s || make_log_seq_string(s, &text) != 0 || !text) {
    PR_ERR("err log is NULL");
    return;
  }
  uint16_t id = log_serv_get_msgid();
  // The length counts the closing NUL: a text of 10 characters is posted as 11 bytes.
  int r = id == kNoMsgId ? -1 : cmmod_post_msg_copy(id, text, (uint32_t)std::strlen(text) + 1);
  if (r != 0) PR_ERR("post notify log seq fail %d", r);
  Free(text);
}

int notify_log_seq_init(void) {
  std::lock_guard<std::mutex> lk(g_seq_mu);
  // A second call keeps the existing sequence; after a failure the pointer is null again, so a
  // later call retries.
  if (g_seq) return 0;
  int r = create_log_seq("notify", log_notify_err_log_seq_cb, &g_seq);
  if (r != 0) {
    PR_ERR("create log seq <http> fail..%d", r);
    g_seq = nullptr;
  }
  return r;
}

void notify_seq_num(uint8_t id, int32_t value) {
  if (LOG_SEQ_S* s = seq()) {
    LOG_SEQ_DATA_S e = num_entry(id, value);
    insert_log_seq(s, &e);
  }
}

void notify_seq_text(uint8_t id, const char* text) {
  if (LOG_SEQ_S* s = seq()) {
    LOG_SEQ_DATA_S e = text_entry(id, text);
    insert_log_seq(s, &e);
  }
}

void notify_seq_error_num(uint8_t id, int32_t value) {
  close_with(num_entry(id, value));
}

void notify_seq_error_text(uint8_t id, const char* text) {
  close_with(text_entry(id, text));
}
