/*
 * Tracks publishes in a fixed slot array, with one mutex over the slots, the waiter queue, the
 * time-out count and the link state. reserve fills a slot, and whichever of drop, ack, expire or
 * fail_all finds it first clears it under the lock, so no completion runs twice. The last three
 * copy the callback out and run it after unlocking, which lets a callback call back into the
 * table.
 */
#include "cloud/mqtt/mqtt_qos1.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/log/log.h"

MqQos1Table::MQ_QOS1_SLOT_S* MqQos1Table::free_slot() {
  for (MQ_QOS1_SLOT_S& s : slots_)
    if (!s.used) return &s;
  return nullptr;
}

void MqQos1Table::freed() {
  // Wakes all waiters because only the one at the front may take the slot; notify_one could wake
  // another, which would go back to sleep and leave the slot idle.
  room_.notify_all();
}

bool MqQos1Table::reserve(uint16_t id, MQ_PUB_CB cb, void* prv, Clock now, uint32_t to_s,
                          uint32_t wait_ms) {
  std::unique_lock lock(mu_);
  if (!online_) wait_ms = 0;
  // A caller that cannot wait takes what is free; one that can queues behind earlier waiters.
  MQ_QOS1_SLOT_S* s = waiters_.empty() || !wait_ms ? free_slot() : nullptr;
  if (!s && wait_ms) {
    const uint64_t me = next_ticket_++;
    // A changed generation shows that the link ended even if a new one is already online when this
    // thread wakes; online_ alone would miss that.
    const uint64_t gen = link_gen_;
    waiters_.push_back(me);
    room_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
      return link_gen_ != gen || (waiters_.front() == me && (s = free_slot()) != nullptr);
    });
    // Runs on time-out and link end as well, since a ticket left at the front would block everyone
    // behind it.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
    room_.notify_all();  // the next waiter is first now
  }
  if (!s) return false;
  *s = MQ_QOS1_SLOT_S{true, id, cb, prv, now(), to_s ? to_s : kDefaultTimeoutS};
  return true;
}

void MqQos1Table::set_online(bool up) {
  {
    std::lock_guard lock(mu_);
    if (online_ && !up) link_gen_++;
    online_ = up;
  }
  room_.notify_all();
}

bool MqQos1Table::drop(uint16_t id) {
  std::lock_guard lock(mu_);
  for (MQ_QOS1_SLOT_S& s : slots_)
    if (s.used && s.id == id) {
      s = MQ_QOS1_SLOT_S{};
      freed();
      return true;
    }
  return false;
}

void MqQos1Table::ack(uint16_t id) {
  Completion done{};
  {
    std::lock_guard lock(mu_);
    for (MQ_QOS1_SLOT_S& s : slots_)
      if (s.used && s.id == id) {
        done = {s.cb, s.prv, 0};
        s = MQ_QOS1_SLOT_S{};
        timeouts_ = 0;
        freed();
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
    for (MQ_QOS1_SLOT_S& s : slots_) {
      // A publish may take its slot after the caller read now_ms: it has not waited at all.
      if (!s.used || now_ms < s.sent_ms ||
          now_ms - s.sent_ms < static_cast<uint64_t>(s.to_s) * 1000)
        continue;
      PR_ERR("qos1 package timeout. cnt:%u", timeouts_);
      done = {s.cb, s.prv, OPRT_MQ_QOS1_TIMEOUT};
      s = MQ_QOS1_SLOT_S{};
      freed();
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
      slots_[i] = MQ_QOS1_SLOT_S{};
    }
    if (!done.empty()) freed();
  }
  for (const Completion& c : done) run(c);
}
