// The sink runs under the log's own mutex, where it may neither log nor take a lock whose holder
// logs (the MQTT client logs under its send lock): it only queues the line. A thread of its own
// publishes the queue, and what that thread logs while publishing is not forwarded again.
#include "cloud/log/log_forward.h"

#include <sys/prctl.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "base/thread/thread.h"
#include "cloud/log/log_serv.h"
#include "cloud/records/gw_view.h"
#include "platform/thread_start.h"

namespace {

constexpr const char* kSinkName = "mqttRLog";
// A link that cannot keep up loses the oldest lines, not memory.
constexpr size_t kMaxQueued = 256;

struct Forwarder {
  std::mutex mu;  // queue and stop; never held while logging or publishing
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool stop = false;
  std::thread thread;
  std::mutex run_mu;  // start and stop
};
// Never destroyed: a line may still be logged while the process exits.
Forwarder& fwd() {
  static Forwarder& f = *new Forwarder;
  return f;
}

thread_local bool t_forwarding = false;

void sink(const char* line) {
  if (t_forwarding) return;
  Forwarder& f = fwd();
  {
    std::lock_guard lock(f.mu);
    if (f.stop) return;
    if (f.queue.size() >= kMaxQueued) f.queue.pop_front();
    f.queue.emplace_back(line);
  }
  f.cv.notify_one();
}

void forward_loop() {
  prctl(PR_SET_NAME, "mqtt_rlog");
  t_forwarding = true;
  Forwarder& f = fwd();
  const std::string topic = std::string("log/realtime/") + gw_view_get().dev_id;
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(f.mu);
      f.cv.wait(lock, [&] { return f.stop || !f.queue.empty(); });
      if (f.stop) return;
      line = std::move(f.queue.front());
      f.queue.pop_front();
    }
    log_serv_outlets().mq_pub_async(reinterpret_cast<const uint8_t*>(line.data()),
                                    static_cast<uint32_t>(line.size()), topic.c_str(), 0, 0,
                                    nullptr, nullptr);
  }
}

}  // namespace

int log_forward_start(void) {
  Forwarder& f = fwd();
  std::lock_guard run(f.run_mu);
  if (!f.thread.joinable()) {
    {
      std::lock_guard lock(f.mu);
      f.stop = false;
      f.queue.clear();
    }
    // Without the thread the sink is not added: lines would only pile up in the queue.
    if (plat::thread_start(&f.thread, "mqtt_rlog", forward_loop) != 0) return THRD_ERR_CREATE;
  }
  return log_add_output(kSinkName, sink);
}

void log_forward_stop(void) {
  log_del_output(kSinkName);
  Forwarder& f = fwd();
  std::lock_guard run(f.run_mu);
  {
    std::lock_guard lock(f.mu);
    f.stop = true;
    f.queue.clear();
  }
  f.cv.notify_all();
  if (f.thread.joinable()) f.thread.join();
}
