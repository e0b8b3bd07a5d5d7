// Message queues with a handler table by message id, and timer messages run on the queue's thread.
#include "base/workq/msg_queue.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/os/semaphore.h"

namespace {

constexpr MSG_ID kTableGrowth = 4;
// How long ReleaseMsgQue waits for the loop to end (10 times 10 ms) before it leaves the
// freeing to the loop itself.
constexpr auto kReleaseWait = std::chrono::milliseconds(100);
// How long releasing a timer message waits for its callback running on the queue's thread.
constexpr auto kDispatchWait = std::chrono::seconds(10);
// The loop looks at its state at least this often even when no message comes.
constexpr uint32_t kLoopRecheckMs = 1000;

constexpr int32_t kLoopRunning = 1;
constexpr int32_t kLoopStop = 0;
constexpr int32_t kLoopEnded = -1;

}  // namespace

struct msg_que_s {
  LIST_NODE_S list;
  int32_t count = 0;
  std::mutex mutex;  // guards the list, the table and the loop bookkeeping below
  std::condition_variable changed;
  SEM_HANDLE sem = nullptr;
  MSG_CALLBACK* table = nullptr;
  pthread_t* takers = nullptr;  // per slot: the thread that took it, while it is only taken
  MSG_ID size = 0;
  MSG_ID used = 0;
  std::atomic<int32_t> state{kLoopEnded};
  bool loop_active = false;  // MsgQueLoop is running on this queue
  bool released = false;     // ReleaseMsgQue was called
  bool loop_frees = false;   // ... and left freeing the queue to the loop
  pthread_t loop_thread{};
  bool dispatching = false;  // a handler runs now on the loop thread
  uint32_t dispatch_id = 0;
};

namespace {

// A timer message with what only this module needs behind the fields callers read.
struct TmMsg {
  TM_MSG_S pub;
  std::atomic<bool> pending{false};  // a delivery is queued: cyclic timers never pile up
};
static_assert(offsetof(TmMsg, pub) == 0);

TmMsg* as_tm(TM_MSG_S* p) {
  return reinterpret_cast<TmMsg*>(p);
}

void free_entry(MSG_LIST_S* e) {
  if (e->owned) Free(e->msg.data);
  Free(e);
}

void free_queue(MSG_QUE_S* q) {
  while (!list_is_empty(&q->list)) {
    MSG_LIST_S* e = LIST_ENTRY_OF(q->list.next, MSG_LIST_S, node);
    list_del(&e->node);
    free_entry(e);
  }
  ReleaseSemaphore(q->sem);
  Free(q->table);
  Free(q->takers);
  delete q;
}

int32_t add_entry(MSG_QUE_S* q, MSG_ID id, void* data, uint32_t len, int32_t at_tail, int32_t owned,
                  bool wake) {
  if (!q) return -2;
  auto* e = static_cast<MSG_LIST_S*>(Malloc(sizeof(MSG_LIST_S)));
  if (!e) return -3;
  e->msg.msgID = id;
  e->msg.data = data;
  e->msg.len = len;
  e->owned = owned;
  std::lock_guard<std::mutex> g(q->mutex);
  if (at_tail)
    list_add_tail(&e->node, &q->list);
  else
    list_add_head(&e->node, &q->list);
  q->count++;
  // Wake the loop while the entry is added under the lock: the loop cannot take the entry
  // (and a handler cannot release the queue) before the post is complete.
  return wake ? PostSemaphore(q->sem) : 0;
}

int32_t post(MSG_QUE_S* q, MSG_ID id, void* data, uint32_t len, int32_t at_tail, int32_t owned) {
  return add_entry(q, id, data, len, at_tail, owned, true);
}

// Takes the first entry off the list, so that nothing else can free it while it is handled.
MSG_LIST_S* pop_first_locked(MSG_QUE_S* q) {
  if (list_is_empty(&q->list)) return nullptr;
  MSG_LIST_S* e = LIST_ENTRY_OF(q->list.next, MSG_LIST_S, node);
  list_del(&e->node);
  q->count--;
  return e;
}

// The timer thread only posts; the callback runs on the queue's thread.
void TimerMsgTimeoutCb(TIMER_ID, void* arg) {
  TmMsg* tm = static_cast<TmMsg*>(arg);
  bool expected = false;
  if (!tm->pending.compare_exchange_strong(expected, true)) return;  // one is queued already
  if (PostMessage(tm->pub.msg_que, tm->pub.msgID, tm, sizeof(uint32_t)) != 0)
    tm->pending.store(false);
}

void TimerMsgDispatch(MESSAGE_S* msg) {
  TmMsg* tm = static_cast<TmMsg*>(msg->data);
  tm->pending.store(false);
  // The callback may release its own timer message: nothing touches tm after it.
  tm->pub.cb(&tm->pub);
}

// Marks a slot taken by GetFreeMsgId whose handler is not registered yet. The loop never calls
// it; its body is its own so that no other handler can be folded into the same address.
void ReservedSlot(MESSAGE_S* msg) {
  PR_ERR("msg id %u has no handler yet", static_cast<unsigned>(msg->msgID));
}

void release_slot_locked(MSG_QUE_S* q, MSG_ID id) {
  if (q->table[id]) q->used--;
  q->table[id] = nullptr;
}

// A slot taken by another thread and not registered yet: that taker holds it.
bool taken_by_other_locked(const MSG_QUE_S* q, MSG_ID id) {
  return q->table[id] == ReservedSlot && !pthread_equal(q->takers[id], pthread_self());
}

// Frees the id and drops what is still queued for it: that was meant for this owner, never for
// the next one.
void give_back_locked(MSG_QUE_S* q, MSG_ID id) {
  release_slot_locked(q, id);
  for (LIST_NODE_S* n = q->list.next; n != &q->list;) {
    MSG_LIST_S* e = LIST_ENTRY_OF(n, MSG_LIST_S, node);
    n = n->next;
    if (e->msg.msgID != id) continue;
    list_del(&e->node);
    q->count--;
    free_entry(e);
  }
}

int32_t refuse_not_holder(MSG_ID id) {
  PR_ERR("msg id %u is held by another owner", static_cast<unsigned>(id));
  return MSG_ERR_ID_TAKEN;
}

}  // namespace

extern "C" int32_t CreateMsgQueAndInit(MSG_QUE_S** out) {
  if (!out) {
    PR_ERR("create msg queue fails, invalid param");
    return -2;
  }
  auto* q = new (std::nothrow) msg_que_s;
  if (!q) {
    PR_ERR("malloc fails %d", static_cast<int>(sizeof(msg_que_s)));
    return -3;
  }
  list_init(&q->list);
  const int32_t ret = CreateAndInitSemaphore(&q->sem, 0, MSG_QUE_SEM_MAX);
  if (ret != 0) {
    PR_ERR("create semaphore fails");
    delete q;
    return ret;
  }
  *out = q;
  return 0;
}

extern "C" int32_t AddMsgNodeToQueue(MSG_QUE_S* q, MSG_ID id, void* data, uint32_t len,
                                     int32_t at_tail) {
  return add_entry(q, id, data, len, at_tail, 0, false);
}

extern "C" int32_t PostMessage(MSG_QUE_S* q, MSG_ID id, void* data, uint32_t len) {
  return post(q, id, data, len, 1, 0);
}

extern "C" int32_t PostOwnedMessage(MSG_QUE_S* q, MSG_ID id, void* data, uint32_t len) {
  return post(q, id, data, len, 1, 1);
}

extern "C" int32_t PostInstancyMsg(MSG_QUE_S* q, MSG_ID id, void* data, uint32_t len) {
  return post(q, id, data, len, 0, 0);
}

extern "C" int32_t GetFirstMsgFromQueue(MSG_QUE_S* q, MSG_LIST_S** entry) {
  if (!q || !entry) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (list_is_empty(&q->list)) return MSG_ERR_EMPTY;
  *entry = LIST_ENTRY_OF(q->list.next, MSG_LIST_S, node);
  return 0;
}

extern "C" int32_t WaitMessage(MSG_QUE_S* q, MSG_LIST_S** entry) {
  if (!q || !entry) return -2;
  const int32_t ret = WaitSemaphoreTimeout(q->sem, kLoopRecheckMs);
  if (ret != 0) return ret;
  return GetFirstMsgFromQueue(q, entry);
}

extern "C" int32_t GetMsgNodeFromQueue(MSG_QUE_S* q, MSG_ID id, MSG_LIST_S** entry) {
  if (!q || !entry) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  for (LIST_NODE_S* n = q->list.next; n != &q->list; n = n->next) {
    MSG_LIST_S* e = LIST_ENTRY_OF(n, MSG_LIST_S, node);
    if (e->msg.msgID == id) {
      *entry = e;
      return 0;
    }
  }
  return MSG_ERR_NOT_FOUND;
}

extern "C" int32_t GetMsgNodeNum(MSG_QUE_S* q, int32_t* num) {
  if (!q || !num) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  *num = q->count;
  return 0;
}

extern "C" int32_t DelAndFreeMsgNodeFromQueue(MSG_QUE_S* q, MSG_LIST_S* entry) {
  if (!q || !entry) return -2;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    list_del(&entry->node);
    q->count--;
  }
  Free(entry);  // not its data
  return 0;
}

extern "C" int32_t RegMsgCb(MSG_QUE_S* q, MSG_ID id, MSG_CALLBACK cb) {
  if (!q || !cb) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (id >= q->size) return -2;
  MSG_CALLBACK& slot = q->table[id];
  if (slot && slot != ReservedSlot) {
    // Another owner's handler: replacing it would hand its messages to this one.
    PR_ERR("msg id %u already has a handler", static_cast<unsigned>(id));
    return MSG_ERR_ID_TAKEN;
  }
  if (taken_by_other_locked(q, id)) return refuse_not_holder(id);
  if (!slot) q->used++;
  slot = cb;
  return 0;
}

extern "C" int32_t UnregMsgCb(MSG_QUE_S* q, MSG_ID id) {
  if (!q) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (id >= q->size) return -2;
  if (taken_by_other_locked(q, id)) return refuse_not_holder(id);
  give_back_locked(q, id);
  return 0;
}

extern "C" int32_t UnregOwnMsgCb(MSG_QUE_S* q, MSG_ID id, MSG_CALLBACK cb) {
  if (!q || !cb) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (id >= q->size) return -2;
  const MSG_CALLBACK slot = q->table[id];
  if (!slot) return 0;  // nothing held: given back before
  // The holder is the owner of the handler, or, before it registered, the thread that took it.
  const bool own_take = slot == ReservedSlot && !taken_by_other_locked(q, id);
  if (slot != cb && !own_take) return refuse_not_holder(id);
  give_back_locked(q, id);
  return 0;
}

extern "C" int32_t GetFreeMsgId(MSG_QUE_S* q, MSG_ID* id) {
  if (!q || !id) return -2;
  std::lock_guard<std::mutex> g(q->mutex);
  if (q->used >= q->size) {
    if (q->size > 0xFFFF - kTableGrowth) return -1;
    const MSG_ID new_size = static_cast<MSG_ID>(q->size + kTableGrowth);
    auto* table = static_cast<MSG_CALLBACK*>(Malloc(sizeof(MSG_CALLBACK) * new_size));
    auto* takers = static_cast<pthread_t*>(Malloc(sizeof(pthread_t) * new_size));
    if (!table || !takers) {
      Free(table);
      Free(takers);
      return -3;
    }
    memset(table, 0, sizeof(MSG_CALLBACK) * new_size);
    memset(takers, 0, sizeof(pthread_t) * new_size);
    if (q->table) memcpy(table, q->table, sizeof(MSG_CALLBACK) * q->size);
    if (q->takers) memcpy(takers, q->takers, sizeof(pthread_t) * q->size);
    Free(q->table);
    Free(q->takers);
    q->table = table;
    q->takers = takers;
    q->size = new_size;
  }
  for (MSG_ID i = 0; i < q->size; ++i) {
    if (!q->table[i]) {
      // Held for the caller until it registers its handler or gives the id back, so that
      // two threads taking ids at once never get the same one.
      q->table[i] = ReservedSlot;
      q->takers[i] = pthread_self();
      q->used++;
      *id = i;
      return 0;
    }
  }
  return -1;
}

extern "C" void MsgQueLoop(MSG_QUE_S* q) {
  if (!q) return;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    q->loop_active = true;
    q->loop_thread = pthread_self();
    // Released before the loop got going: end at once.
    q->state.store(q->released ? kLoopStop : kLoopRunning);
  }
  while (q->state.load() != kLoopStop) {
    if (WaitSemaphoreTimeout(q->sem, kLoopRecheckMs) != 0) continue;
    MSG_CALLBACK cb = nullptr;
    MSG_LIST_S* e = nullptr;
    {
      std::lock_guard<std::mutex> g(q->mutex);
      e = pop_first_locked(q);
      if (!e) continue;
      if (e->msg.msgID < q->size) cb = q->table[e->msg.msgID];
      if (cb == ReservedSlot) cb = nullptr;
      q->dispatching = cb != nullptr;
      q->dispatch_id = e->msg.msgID;
    }
    if (cb) {
      cb(&e->msg);
      Free(e);  // the handler owns the data now
      std::lock_guard<std::mutex> g(q->mutex);
      q->dispatching = false;
      q->changed.notify_all();
    } else {
      free_entry(e);  // nobody takes the message: a copy made for it goes too
    }
  }
  bool free_now;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    q->state.store(kLoopEnded);
    q->loop_active = false;
    free_now = q->loop_frees;
    q->changed.notify_all();
  }
  if (free_now) free_queue(q);
}

extern "C" int32_t ReleaseMsgQue(MSG_QUE_S* q) {
  if (!q) return -2;
  bool free_now;
  {
    std::unique_lock<std::mutex> l(q->mutex);
    if (q->released) return 0;
    q->released = true;
    if (q->loop_active) {
      q->state.store(kLoopStop);
      l.unlock();
      // Wake the loop with a message no handler can match.
      post(q, static_cast<MSG_ID>(q->size + 1), nullptr, 0, 0, 0);
      l.lock();
      const bool own_thread = pthread_equal(q->loop_thread, pthread_self());
      if (!own_thread) q->changed.wait_for(l, kReleaseWait, [q] { return !q->loop_active; });
      // A loop that still runs (a long handler, or we are that handler) frees the queue
      // when it ends, so the queue is never freed under it.
      q->loop_frees = q->loop_active;
    }
    free_now = !q->loop_frees;
  }
  if (free_now) free_queue(q);
  return 0;
}

namespace gw::base {
void msg_que_expect_loop(MSG_QUE_S* q, bool expected) {
  if (!q) return;
  std::lock_guard<std::mutex> g(q->mutex);
  q->loop_active = expected;
}
}  // namespace gw::base

extern "C" int32_t CreateTimerMsgHandle(MSG_QUE_S* q, void* data, TM_MSG_CB cb, TM_MSG_S** out) {
  if (!q || !cb || !out) return -2;
  MSG_ID id = 0;
  int32_t ret = GetFreeMsgId(q, &id);
  if (ret != 0) return ret;
  void* mem = Malloc(sizeof(TmMsg));
  if (!mem) {
    UnregMsgCb(q, id);
    return -3;
  }
  auto* tm = new (mem) TmMsg;
  tm->pub.msg_que = q;
  tm->pub.cb = cb;
  tm->pub.msgID = id;
  tm->pub.data = data;
  tm->pub.timer = 0;
  ret = sys_add_timer(TimerMsgTimeoutCb, tm, &tm->pub.timer);
  if (ret == 0) ret = RegMsgCb(q, id, TimerMsgDispatch);
  if (ret != 0) {
    if (tm->pub.timer) sys_delete_timer(tm->pub.timer);
    UnregOwnMsgCb(q, id, TimerMsgDispatch);
    tm->~TmMsg();
    Free(mem);
    return ret;
  }
  *out = &tm->pub;
  return 0;
}

extern "C" int32_t StartTimerMsg(TM_MSG_S* tm, uint32_t interval_ms, TIMER_TYPE_E type) {
  if (!tm) return -2;
  return sys_start_timer(tm->timer, interval_ms, type);
}

extern "C" int32_t StopTimerMsg(TM_MSG_S* tm) {
  if (!tm) return -2;
  return sys_stop_timer(tm->timer);
}

extern "C" int32_t ReleaseTimerMsg(TM_MSG_S* pub) {
  if (!pub) return -2;
  MSG_QUE_S* q = pub->msg_que;
  // No new delivery: the timer is gone (a timeout running now has finished posting).
  sys_delete_timer(pub->timer);
  {
    std::unique_lock<std::mutex> l(q->mutex);
    if (pub->msgID < q->size && q->table[pub->msgID] == TimerMsgDispatch)
      release_slot_locked(q, pub->msgID);
    // Drop deliveries still queued, so that a later owner of this id never gets them.
    for (LIST_NODE_S* n = q->list.next; n != &q->list;) {
      MSG_LIST_S* e = LIST_ENTRY_OF(n, MSG_LIST_S, node);
      n = n->next;
      if (e->msg.msgID == pub->msgID && e->msg.data == pub) {
        list_del(&e->node);
        q->count--;
        Free(e);
      }
    }
    // From another thread, wait until the loop is not running this message's callback.
    const pthread_t self = pthread_self();
    q->changed.wait_for(l, kDispatchWait, [&] {
      return !(q->dispatching && q->dispatch_id == pub->msgID) ||
             pthread_equal(q->loop_thread, self);
    });
  }
  TmMsg* tm = as_tm(pub);
  tm->~TmMsg();
  Free(tm);
  return 0;
}
