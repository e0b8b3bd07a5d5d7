// Message modules: a thread that serves one message queue with its handler table.
#include "base/workq/msg_module.h"

#include <string.h>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"

namespace {

// Binds a queue to a thread that runs its loop, so handlers registered here run one at a time on
// that thread, whichever thread posts. Creation sets up the timers, the queue and the thread in
// that order and unwinds on failure; the other calls mostly check the module and pass on to its
// queue.
void module_thrd_func(void* arg) {
  MsgQueLoop(static_cast<MSG_QUE_S*>(arg));
}

}  // namespace

extern "C" int32_t module_create(MSG_MODULE_S** out, THRD_ENTER_CB enter, THRD_EXIT_CB exit,
                                 const THRD_PARAM_S* param) {
  if (!out || !param) return -2;
  int32_t ret = system_timer_init();
  if (ret != 0) return ret;
  auto* m = static_cast<MSG_MODULE_S*>(Malloc(sizeof(MSG_MODULE_S)));
  if (!m) return -3;
  m->thread = nullptr;
  ret = CreateMsgQueAndInit(&m->msg_que);
  if (ret != 0) {
    Free(m);
    return ret;
  }
  // Set before the thread starts: set afterwards, it could mark as active a loop that had already
  // ended.
  gw::base::msg_que_expect_loop(m->msg_que, true);
  ret = CreateAndStart(&m->thread, enter, exit, module_thrd_func, m->msg_que, param);
  if (ret != 0) {
    // Left set, the release would leave the freeing to a loop that never runs, and the queue would
    // leak.
    gw::base::msg_que_expect_loop(m->msg_que, false);  // no thread will serve it
    ReleaseMsgQue(m->msg_que);
    Free(m);
    return ret;
  }
  *out = m;
  return 0;
}

extern "C" int32_t module_release(MSG_MODULE_S* m) {
  if (!m) return -2;
  // Release timer messages before this, as their release locks the queue's mutex.
  ReleaseMsgQue(m->msg_que);
  DeleteThrdHandle(m->thread);
  Free(m);
  return 0;
}

extern "C" int32_t module_post_msg(MSG_MODULE_S* m, MSG_ID id, void* data, uint32_t len) {
  if (!m) return -2;
  return PostMessage(m->msg_que, id, data, len);
}

extern "C" int32_t module_post_msg_copy(MSG_MODULE_S* m, MSG_ID id, const void* src, uint32_t len) {
  if (!m) return -2;
  // A length of 0 still gets a block of 1 byte, so the handler has something to free.
  void* copy = Malloc(len ? len : 1);
  if (!copy) return -3;
  if (len && src) memcpy(copy, src, len);
  const int32_t ret = PostOwnedMessage(m->msg_que, id, copy, len);
  if (ret != 0) Free(copy);
  return ret;
}

// Goes in at the head, so of two urgent messages waiting together the later one runs first.
extern "C" int32_t module_post_urgent_msg(MSG_MODULE_S* m, MSG_ID id, void* data, uint32_t len) {
  if (!m) return -2;
  return PostInstancyMsg(m->msg_que, id, data, len);
}

extern "C" int32_t module_reg_msgcb(MSG_MODULE_S* m, MSG_ID id, MSG_CALLBACK cb) {
  if (!m) return -2;
  return RegMsgCb(m->msg_que, id, cb);
}

extern "C" int32_t module_unreg_msgcb(MSG_MODULE_S* m, MSG_ID id) {
  if (!m) return -2;
  return UnregMsgCb(m->msg_que, id);
}

extern "C" int32_t module_unreg_own_msgcb(MSG_MODULE_S* m, MSG_ID id, MSG_CALLBACK cb) {
  if (!m) return -2;
  return UnregOwnMsgCb(m->msg_que, id, cb);
}

extern "C" int32_t module_get_free_msgid(MSG_MODULE_S* m, MSG_ID* id) {
  if (!m) return -2;
  return GetFreeMsgId(m->msg_que, id);
}

extern "C" int32_t module_cr_tm_msg_hand(MSG_MODULE_S* m, void* data, TM_MSG_CB cb,
                                         TM_MSG_S** out) {
  if (!m) return -2;
  return CreateTimerMsgHandle(m->msg_que, data, cb, out);
}

extern "C" int32_t module_start_tm_msg(TM_MSG_S* tm, uint32_t interval_ms, TIMER_TYPE_E type) {
  return StartTimerMsg(tm, interval_ms, type);
}

// A delivery already queued still runs the callback once after this.
extern "C" int32_t module_stop_tm_msg(TM_MSG_S* tm) {
  return StopTimerMsg(tm);
}

// Off the module's thread, this waits up to 10 s for a running callback.
extern "C" int32_t module_release_tm_msg(TM_MSG_S* tm) {
  if (!tm) return -2;
  ReleaseTimerMsg(tm);
  return 0;
}
