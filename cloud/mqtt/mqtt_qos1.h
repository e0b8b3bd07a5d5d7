// The QoS 1 publishes of one MQTT connection that wait for their PUBACK. Each completes once:
// with 0 on its PUBACK, or with the time-out code when its time runs out or the link ends. The
// completions run with no lock of the table held.
#pragma once

#include <cstdint>
#include <mutex>

#include "cloud/mqtt/mqc_app.h"  // MQ_PUB_CB, OPRT_MQ_QOS1_TIMEOUT

class MqQos1Table {
 public:
  static constexpr uint32_t kSlots = 8;
  static constexpr uint32_t kDefaultTimeoutS = 15;

  // Takes a slot for publish id before the publish is written, so a PUBACK that arrives before
  // the write returns finds it. to_s 0 means the default. False with every slot busy.
  bool reserve(uint16_t id, MQ_PUB_CB cb, void* prv, uint64_t now_ms, uint32_t to_s);
  // The write failed: frees the slot of id without completing it.
  void drop(uint16_t id);
  // PUBACK of id: completes its slot with 0 and clears the run of time-outs.
  void ack(uint16_t id);
  // Completes at most one slot whose time has run out, with the time-out code. True when that
  // made three time-outs in a row: the link is to be closed.
  bool expire(uint64_t now_ms);
  // The link ended: completes every slot with the time-out code.
  void fail_all();

 private:
  struct Slot {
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

  std::mutex mu_;  // slots and the time-out run
  Slot slots_[kSlots];
  uint32_t timeouts_ = 0;
};
