// The QoS 1 publishes of one MQTT connection that wait for their PUBACK. Each completes once:
// with 0 on its PUBACK, or with the time-out code when its time runs out or the link ends. The
// completions run with no lock of the table held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "cloud/mqtt/mqc_app.h"  // MQ_PUB_CB, OPRT_MQ_QOS1_TIMEOUT

class MqQos1Table {
 public:
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kDefaultTimeoutS = 15;
  using Clock = uint64_t (*)();

  // Takes a slot for publish id before the publish is written, so a PUBACK that arrives before
  // the write returns finds it. With every slot busy it waits, while the link is online, up to
  // wait_ms for one, first come first served; the end of the link stops the wait. The slot's time
  // runs from now() read once it is taken. to_s 0 means the default. False when no slot came free.
  bool reserve(uint16_t id, MQ_PUB_CB cb, void* prv, Clock now, uint32_t to_s, uint32_t wait_ms);
  // The write failed: frees the slot of id without completing it; false when it was completed
  // already (a PUBACK, an expiry or the end of the link got there first).
  bool drop(uint16_t id);
  // PUBACK of id: completes its slot with 0 and clears the run of time-outs.
  void ack(uint16_t id);
  // Completes at most one slot whose time has run out, with the time-out code. True when that
  // made three time-outs in a row: the link is to be closed.
  bool expire(uint64_t now_ms);
  // The link ended: completes every slot with the time-out code.
  void fail_all();
  // The link is online (PUBACKs may free slots), or it ended: then publishes waiting for a slot
  // give up, since nothing frees one until the next link, and no new one waits. Read under the
  // table's lock, so that no publish starts waiting on a link that has ended.
  void set_online(bool up);

 private:
  struct MQ_QOS1_SLOT_S {
    bool used = false;
    uint16_t id = 0;
    MQ_PUB_CB cb = nullptr;
    void* prv = nullptr;
    uint64_t sent_ms = 0;
    uint32_t to_s = 0;
  };
  struct Completion {
    MQ_PUB_CB cb;
    void* prv;
    int rc;
  };
  static void run(const Completion& c) {
    if (c.cb) c.cb(c.rc, c.prv);
  }
  MQ_QOS1_SLOT_S* free_slot();
  void freed();  // a slot came free: the first waiter may take it

  std::mutex mu_;  // slots, the time-out run and the waiters
  std::condition_variable room_;
  MQ_QOS1_SLOT_S slots_[kSlots];
  uint32_t timeouts_ = 0;
  std::deque<uint64_t> waiters_;  // tickets in arrival order
  uint64_t next_ticket_ = 0;
  bool online_ = false;
  uint64_t link_gen_ = 0;  // bumped when a link ends
};
