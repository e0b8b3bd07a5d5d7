// The intercom thread: the order queue other threads post to, the gateway's own orders, and
// the handling of every order received from the bus.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> CodingAddress;  // this unit's coded room address
extern std::atomic<uint8_t> FloorModel;     // building mode, set by order 47
extern std::atomic<uint8_t> gTriggerType;

// A full order queue holds a poster until the intercom thread takes an order, for at most 1 s;
// then the order is dropped with a log line.
int PostTalkOrder(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target);
int PostCodingOrder(uint8_t order, uint8_t target);
void SendTalkOrder(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target);
void SendCodingOrder(uint8_t order, uint32_t first, uint32_t second, int port);
void SendDeviceState(uint8_t source);
void SendBusConfigFrame(int selector, int index);
void SendUnlockOrder(int door);
void SendGateOrder(void);
void ComMonitorControl(int door, int on);
void* ProcessTalkData(void* arg);

// The thread's parts, for the thread itself and for tests.
int CreateOrderQueues(void);     // creates and drains the queues
void CloseOrderQueues(void);     // removes them (host: queues outlive the process otherwise)
void TalkProcessStart(void);     // what the thread does once at its start
int TalkProcessTakeOrder(void);  // one queued order onto the bus; 1 when one was taken
void TalkProcessPass(void);      // one pass of the main loop
// While one lives, posts from this thread drop the order at once when the queue is full: for the
// intercom thread (the queue's only reader) and the tick thread (every soft timer waits on it).
class OrderQueueNoWait {
 public:
  OrderQueueNoWait();
  ~OrderQueueNoWait();
  OrderQueueNoWait(const OrderQueueNoWait&) = delete;
  OrderQueueNoWait& operator=(const OrderQueueNoWait&) = delete;

 private:
  bool was_;
};

// Handles one received frame in decoded form (bytes above 15 minus 16).
void HandleReceivedFrame(uint8_t* frame);
