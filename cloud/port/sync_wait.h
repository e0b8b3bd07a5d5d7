// Completion of one QoS 1 publish waited for by its caller: one record per call, shared with
// the completion so a late completion never touches a record its waiter has left.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

struct SyncWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = -1;

  // User data for the completion callback; the callback below releases it.
  static void* ref(const std::shared_ptr<SyncWait>& w) { return new std::shared_ptr<SyncWait>(w); }
  static void drop(void* ref) { delete static_cast<std::shared_ptr<SyncWait>*>(ref); }
  // The MQ_PUB_CB of a synchronous publish.
  static void complete(int rc, void* ref) {
    auto* p = static_cast<std::shared_ptr<SyncWait>*>(ref);
    {
      std::lock_guard<std::mutex> lk((*p)->mu);
      (*p)->rc = rc;
      (*p)->done = true;
    }
    (*p)->cv.notify_all();
    delete p;
  }
  // The completion's code, or timeout_rc when none came within the bound.
  int wait(uint32_t seconds, int timeout_rc) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return done; })) return timeout_rc;
    return rc;
  }
};
