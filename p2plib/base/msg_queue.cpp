/*
 * Passes byte messages between threads through a deque of heap copies guarded by one mutex.
 * Posting copies the data in; the pop calls differ in how they wait, and then share take_head to
 * copy data out. A buffer that is too short takes part of the head message, and the next pop goes
 * on from there. Once the queue is closed, valid posts and pops return -1 even if messages remain.
 */
#include "p2plib/base/msg_queue.h"

#include <cJSON.h>
#include <sys/time.h>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>

#include "p2plib/base/log.h"

struct msg_item {
  int topic;
  uint8_t* data;  // malloc'ed copy
  int len;
  int off;  // bytes already taken by partial pops
};

struct msg_queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<msg_item> items;  // guarded by mu
  // The sum of len - off over the items, so it falls with partial pops too.
  int bytes = 0;
  bool closed = false;
};

namespace {

// Takes from the head item; q->mu held and an item present.
int take_head(msg_queue* q, int* topic, void* buf, int* len) {
  msg_item& it = q->items.front();
  const int rest = it.len - it.off;
  const int cap = *len < 0 ? 0 : *len;
  if (topic) *topic = it.topic;
  int taken;
  if (rest > cap) {
    memcpy(buf, it.data + it.off, cap);
    it.off += cap;
    taken = cap;
  } else {
    if (rest > 0) memcpy(buf, it.data + it.off, rest);
    free(it.data);
    q->items.pop_front();
    taken = rest;
    *len = rest;
  }
  q->bytes -= taken;
  q->cv.notify_one();
  return taken;
}

}  // namespace

msg_queue* msg_queue_create() {
  return new (std::nothrow) msg_queue;
}

void msg_queue_close(msg_queue* q) {
  if (!q) return;
  std::lock_guard<std::mutex> lk(q->mu);
  q->closed = true;
  q->cv.notify_one();
}

// Takes no lock, so no other thread may be using the queue by now. Messages still queued are freed
// without being delivered.
void msg_queue_destroy(msg_queue* q) {
  if (!q) return;
  if (q->bytes > 0) P2P_LOGE("destroy msg, remain size = %d\n", q->bytes);
  for (auto& it : q->items) free(it.data);
  delete q;
}

int msg_queue_size(msg_queue* q) {
  if (!q) return 0;
  std::lock_guard<std::mutex> lk(q->mu);
  return q->bytes;
}

// Returns len when queued, -1 when closed, and 0 for bad arguments or no memory. An accepted empty
// message also returns 0.
int msg_queue_post(msg_queue* q, int topic, const void* data, int len) {
  if (!q || len < 0 || len > MSG_QUEUE_MAX_ITEM || (len > 0 && !data)) return 0;
  // The copy is made before the lock is taken to keep the locked part short. malloc(0) may return
  // null, hence at least one byte.
  auto* copy = static_cast<uint8_t*>(malloc(len ? len : 1));
  if (!copy) return 0;
  if (len) memcpy(copy, data, len);
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->closed) {
    free(copy);
    return -1;
  }
  q->items.push_back({topic, copy, len, 0});
  q->bytes += len;
  q->cv.notify_one();
  return len;
}

int msg_queue_wait_pop(msg_queue* q, int* topic, void* buf, int* len) {
  if (!q || !len) return -1;
  std::unique_lock<std::mutex> lk(q->mu);
  q->cv.wait(lk, [q] { return q->closed || !q->items.empty(); });
  if (q->closed) return -1;
  return take_head(q, topic, buf, len);
}

int msg_queue_try_pop(msg_queue* q, int* topic, void* buf, int* len) {
  if (!q || !len) return -1;
  std::lock_guard<std::mutex> lk(q->mu);
  if (q->closed) return -1;
  if (q->items.empty()) return 0;
  return take_head(q, topic, buf, len);
}

// A negative ms counts as 0. A timeout returns 0 with *len set to 0, and a closed queue is
// reported ahead of a timeout.
int msg_queue_timed_pop(msg_queue* q, int* topic, void* buf, int* len, int ms) {
  if (!q || !len) return -1;
  std::unique_lock<std::mutex> lk(q->mu);
  const bool ready = q->cv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                    [q] { return q->closed || !q->items.empty(); });
  if (q->closed) return -1;
  if (!ready) {
    *len = 0;
    return 0;
  }
  return take_head(q, topic, buf, len);
}

int msg_queue_take_all(msg_queue* q, msg_queue* other) {
  if (!q || !other || q == other) return -1;
  // Locks both mutexes without risk of deadlock if two threads move in opposite directions. The
  // check above excludes q == other, which would lock one mutex twice.
  std::scoped_lock lk(q->mu, other->mu);
  if (q->closed) return -1;
  // Ownership of the data pointers moves along with each item's off, so a half-read message goes
  // on where it stopped. The clear below frees nothing.
  for (auto& it : q->items) other->items.push_back(it);
  other->bytes += q->bytes;
  q->items.clear();
  q->bytes = 0;
  q->cv.notify_one();
  return 0;
}

// Posts a JSON object with type, local time and the formatted text, which is cut at 1023 bytes.
// The message carries no terminating zero, so readers must go by its length.
int msg_queue_post_event(msg_queue* q, int topic, const char* name, const char* fmt, ...) {
  char context[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(context, sizeof context, fmt, ap);
  va_end(ap);
  char when[64];
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  const size_t n = strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  // Appends the milliseconds: tv_usec 45678 becomes ".045".
  snprintf(when + n, sizeof when - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  cJSON* obj = cJSON_CreateObject();
  if (!obj) return 0;
  cJSON_AddStringToObject(obj, "type", name ? name : "");
  cJSON_AddStringToObject(obj, "time", when);
  cJSON_AddStringToObject(obj, "context", context);
  char* text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (!text) return 0;
  const int r = msg_queue_post(q, topic, text, static_cast<int>(strlen(text)));
  cJSON_free(text);
  return r;
}
