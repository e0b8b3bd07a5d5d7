#include "cloud/mqtt/mqtt_qos1.h"

#include <vector>

#include "base/log/log.h"

bool MqQos1Table::reserve(uint16_t id, MQ_PUB_CB cb, void* prv, uint64_t now_ms, uint32_t to_s) {
  std::lock_guard lock(mu_);
  for (Slot& s : slots_)
    if (!s.used) {
      s = Slot{true, id, cb, prv, now_ms, to_s ? to_s : kDefaultTimeoutS};
      return true;
    }
  return false;
}

void MqQos1Table::drop(uint16_t id) {
  std::lock_guard lock(mu_);
  for (Slot& s : slots_)
    if (s.used && s.id == id) {
      s = Slot{};
      return;
    }
}

void MqQos1Table::ack(uint16_t id) {
  Completion done{};
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_)
      if (s.used && s.id == id) {
        done = {s.cb, s.prv, 0};
        s = Slot{};
        timeouts_ = 0;
        break;
      }
  }
  run(done);
}

bool MqQos1Table::expire(uint64_t now_ms) {
  Completion done{};
  bool close_link = false;
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_) {
      if (!s.used || now_ms - s.sent_ms < static_cast<uint64_t>(s.to_s) * 1000) continue;
      PR_ERR("qos1 package timeout. cnt:%u", timeouts_);
      done = {s.cb, s.prv, OPRT_MQ_QOS1_TIMEOUT};
      s = Slot{};
      if (++timeouts_ >= 3) {
        timeouts_ = 0;
        close_link = true;
      }
      break;  // one slot per tick
    }
  }
  run(done);
  return close_link;
}

void MqQos1Table::fail_all() {
  std::vector<Completion> done;
  {
    std::lock_guard lock(mu_);
    for (uint32_t i = 0; i < kSlots; i++) {
      if (!slots_[i].used) continue;
      PR_DEBUG("reset use table:%u", i);
      done.push_back({slots_[i].cb, slots_[i].prv, OPRT_MQ_QOS1_TIMEOUT});
      slots_[i] = Slot{};
    }
  }
  for (const Completion& c : done) run(c);
}
