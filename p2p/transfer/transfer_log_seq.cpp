/*
 * Keeps the module's single log sequence and hands it on as text when a closing entry arrives.
 * Both entry calls build a zeroed record on the stack and pass it to a shared helper, which works
 * under the same mutex as open and release. Entries that come before a successful open or after
 * the release are dropped silently.
 */
#include "p2p/transfer/transfer_log_seq.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"

namespace gw::p2p {

constexpr uint16_t kNoLogService = 0xFFFF;  // the log service has no message thread yet

namespace {

std::mutex g_seq_mu;  // the sequence's life against the threads writing it
LOG_SEQ_S* g_seq = nullptr;

void add(LOG_SEQ_DATA_S e, bool closing) {
  std::lock_guard<std::mutex> lk(g_seq_mu);
  if (!g_seq) return;
  if (!closing) {
    insert_log_seq(g_seq, &e);
    return;
  }
  // The callback runs with g_seq_mu held, so it must not add entries itself: the mutex is not
  // recursive. The reset has to follow, since the callback still reads the entries.
  insert_error_log_seq(g_seq, &e);  // calls p2p_err_log_seq_cb with the closed sequence
  reset_log_seq(g_seq);
}

}  // namespace

void p2p_seq_open() {
  std::lock_guard<std::mutex> lk(g_seq_mu);
  if (g_seq) return;
  const int r = create_log_seq("p2p_mod", p2p_err_log_seq_cb, &g_seq);
  if (r != 0) {
    PR_ERR("p2p log seq <http> fail..%d", r);
    g_seq = nullptr;
  }
}

void p2p_seq_release() {
  std::lock_guard<std::mutex> lk(g_seq_mu);
  if (g_seq) release_log_seq(g_seq);
  g_seq = nullptr;
}

void p2p_seq_num(uint8_t id, int32_t value, bool closing) {
  LOG_SEQ_DATA_S e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.type = LOG_SEQ_INT;
  e.val.i = value;
  add(e, closing);
}

void p2p_seq_text(uint8_t id, const char* text, bool closing) {
  LOG_SEQ_DATA_S e;
  memset(&e, 0, sizeof e);
  e.id = id;
  e.type = LOG_SEQ_STR;
  // The limit of 17 counts the NUL, so a 20-character text loses its last 4.
  snprintf(e.val.str, 17, "%s", text ? text : "");
  add(e, closing);
}

}  // namespace gw::p2p

extern "C" void p2p_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t, uint8_t) {
  char* text = nullptr;
  if (!seq || make_log_seq_string(seq, &text) != 0 || !text) {
    PR_ERR("err log is NULL");
    return;
  }
  const uint16_t id = log_serv_get_msgid();
  // Without a message thread the post is skipped and this text is dropped; it is freed below
  // either way.
  if (id == gw::p2p::kNoLogService ||
      cmmod_post_msg_copy(id, text, static_cast<uint32_t>(strlen(text) + 1)) != 0)
    PR_DEBUG("p2p log seq not posted");
  Free(text);
}
