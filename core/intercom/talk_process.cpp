/*
 * Turns queued orders into bus frames, and received bus frames into call, chime and door actions.
 * Other threads post to a message queue; the intercom thread's loop takes one order a pass, builds
 * its frame for the serial ring, then reads bytes, services the link and handles at most one
 * received frame. Codes up to 31 are talk orders with one-byte values; higher ones are sent with
 * two full addresses. CodingAddress and FloorModel, which received frames can change, decide which
 * frames this unit accepts and how its own are addressed. The queues must exist before the first
 * post, or the order is dropped.
 */
#include "core/intercom/talk_process.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board/door_io.h"
#include "core/board/led.h"
#include "core/clock/app_clock.h"
#include "core/config/device_files.h"
#include "core/core_hooks.h"
#include "core/device_state.h"
#include "core/door/call_state.h"
#include "core/door/doorbell_push.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/serial_link.h"
#include "core/log/app_log.h"

std::atomic<int32_t> CodingAddress{0};
std::atomic<uint8_t> FloorModel{0};
// Set to 1 by a trigger from a door above 1, or from door 0 in building mode; a ring accepted
// outside building mode sets it back to 0.
std::atomic<uint8_t> gTriggerType{0};

namespace {

constexpr uint32_t kCodedHighAddress = 10000000;  // above it: a door station's coded address
constexpr uint32_t kCodedBuildingBase = 10000001;
constexpr uint16_t kPickUpTicks = 200;
constexpr uint16_t kBusConfigTicks = 100;

constexpr uint32_t kOrderWaitMs = 1000;  // a full queue not drained for this long: the bus is stuck
constexpr uint32_t kOrderRetryMs = 10;   // one pass of the intercom thread

// Follows the order queue alone: the posting and taking sides test it before they use the queue
// id.
std::atomic<bool> g_queues_ready{false};
// Set while this thread must not wait for room in the order queue.
thread_local bool t_order_no_wait = false;

bool building() {
  return FloorModel.load() != 0;
}

// Waits while the queue is full (the intercom thread takes one order a pass), up to
// kOrderWaitMs; the intercom and tick threads never wait.
int post(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target) {
  COM_ORDER_MSG_S msg{COM_ORDER_MSG_TYPE, order, val1, val2, target};
  if (!g_queues_ready.load()) {
    ALOG_ERR_AT("PostOrder", "no order queue, order %u dropped", order);
    return -1;
  }
  // The clock is checked only after a failed attempt, so an order gets at least one try. With 10
  // ms between tries, about 100 fit into the 1000 ms limit.
  const uint64_t start = AppNowMs();
  for (;;) {
    if (msgsnd(gDeviceState.OrderQueueId.load(), &msg, COM_ORDER_MSG_SIZE, IPC_NOWAIT) == 0)
      return 0;
    // EAGAIN is a full queue and EINTR a signal, both worth another try. Another error, such as a
    // queue removed during the wait, will not pass with time and ends the loop at once.
    if (errno != EAGAIN && errno != EINTR) break;
    if (t_order_no_wait) {
      ALOG_ERR_AT("PostOrder", "order queue full, order %u dropped", order);
      return -1;
    }
    if (AppNowMs() - start >= kOrderWaitMs) {
      ALOG_ERR_AT("PostOrder", "order queue full for %u ms, order %u dropped", kOrderWaitMs, order);
      return -1;
    }
    AppSleepMs(kOrderRetryMs);
  }
  ALOG_ERR_AT("PostOrder", "order %u not posted", order);
  return -1;
}

// ---- Received coded orders -----------------------------------------------------------

void coded_call(uint32_t x, uint32_t y) {
  // In building mode only callers from 10000000 up count as a call; outside it the caller's
  // address is not checked. The caller is then kept in DoorAddress, which later coded orders with
  // a non-zero target are sent to.
  if (building() && y <= 9999999) return;
  if (x != static_cast<uint32_t>(CodingAddress.load())) return;
  gDeviceState.DoorAddress.store(static_cast<int32_t>(y));
  std::printf("Com Order ComOrder_CodingCall %d\n", static_cast<int>(y));
  if (gPushEnable.load()) PushMsgTriggerAsync(1);
}

void coded_busy(uint32_t x) {
  if (x != static_cast<uint32_t>(CodingAddress.load())) return;
  StopAppTimer(VideoStartTimer);
  std::printf("[ComOrder_CodingBusy] %d\n", static_cast<int>(x));
  CallStateBusy();
}

// Rings only for this unit's address and a caller above 10000000. The pick-up timer below is
// outside that test, so during a coded talk a ring order for another unit extends it too.
void coded_ring(uint32_t x, uint32_t y) {
  if (x == static_cast<uint32_t>(CodingAddress.load()) && y > kCodedHighAddress) {
    // Tested before it is armed, since arming starts it: repeated ring orders within the hold time
    // refresh the call state without sounding the chime again.
    if (SoftTimerStopped(AppTimer(ChimeHoldTimer))) {
      PulseChime();
      ArmAppTimer(ChimeHoldTimer, 300);
    }
    CallStateRing(gCurrentDoor.load());
    gDeviceState.VideoReady.store(1);
  }
  if (gDeviceState.CodedTalkActive.load()) ArmAppTimer(PickUpTimer, kPickUpTicks);
}

// The addresses come the other way round from the call and ring orders: x is the door station and
// y the unit meant. It acts only while ringing, so a talk in progress is not ended by it.
void coded_take_off(uint32_t x, uint32_t y) {
  std::printf("[ComOrder_CodingTakeOff] %d\n", static_cast<int>(y));
  std::printf("MyADDR(%d) ADDR(%d) CodingAddress(%d) GetSystemMainState(%d)\n", static_cast<int>(x),
              static_cast<int>(y), CodingAddress.load(), GetSystemMainState());
  if (y == static_cast<uint32_t>(CodingAddress.load()) && x > kCodedHighAddress &&
      GetSystemMainState() == SYSTEM_STATE_RINGING) {
    PostTalkOrder(ComOrder_TakeOff, 0, 0, 0);
    CallStateIdle();
  }
}

// Taken only in building mode while address learning is on. Learning is switched off afterwards,
// so a second such order on the bus cannot change the address again.
void set_coding_address(uint32_t y) {
  if (!building() || !gAddressLearning.load()) return;
  WriteRoomInfo(static_cast<int>(y));
  int32_t a = 0;
  // The address is read back from storage, so the one in use is the one a restart will find. If
  // the read fails, the old address stays and is the one announced below.
  if (ReadRoomInfo(&a) == 0) CodingAddress.store(a);
  StopAppTimer(KeyMenuTimer);
  gAddressLearning.store(0);
  SetLedMode(0);
  SendCodingOrder(ComOrder_CodingAnnounce, 0, static_cast<uint32_t>(CodingAddress.load()),
                  SERIAL_TALK_PORT);
}

// Learns the building and block from bytes 2 and 3, keeping the room in the last four digits. With
// f[2] = 1, f[3] = 12 and the old address 31234, CodingAddress becomes 121234 and DoorAddress
// 10000000 + 120000 + 1 = 10120001. A zero f[2] does not switch building mode off; it only fails
// to switch it on.
void building_config(const uint8_t* f) {
  if (f[2] != 0) FloorModel.store(1);
  if (!building()) return;
  CodingAddress.store(f[3] * 10000 + CodingAddress.load() % 10000);
  // Unsigned, as the bus's bytes are: a floor byte above 214 wraps instead of overflowing.
  gDeviceState.DoorAddress.store(static_cast<int32_t>(f[2] * 10000000u + f[3] * 10000u + 1u));
  std::printf("RecvBuffer[2] %d   RecvBuffer[3] %d\n", f[2], f[3]);
  std::printf("CodingAddress %d   gDeviceState.DoorAddress %d\n", CodingAddress.load(),
              gDeviceState.DoorAddress.load());
}

// Returns true when the frame was a coded order (handled or not).
bool handle_coded(const uint8_t* f) {
  const uint8_t code = f[1];
  // The same split as in TalkProcessTakeOrder: codes below 32 go on to the talk handling. An
  // unknown code from 32 up still returns true, because its bytes are not laid out as a talk order
  // and must not be read as one.
  if (code < 32) return false;
  const uint32_t x = DecodeBase240(f + 2);
  const uint32_t y = DecodeBase240(f + 6);
  switch (code) {
    case ComOrder_CodingCall:
      coded_call(x, y);
      break;
    case ComOrder_CodingBusy:
      coded_busy(x);
      break;
    case ComOrder_CodingRing:
      coded_ring(x, y);
      break;
    case ComOrder_CodingTakeOff:
      coded_take_off(x, y);
      break;
    case ComOrder_SetCodingAddress:
      set_coding_address(y);
      break;
    case ComOrder_BuildingConfig:
      building_config(f);
      break;
    default:
      break;
  }
  return true;
}

// ---- Received talk orders -------------------------------------------------------------

void door_call(uint8_t door) {
  std::printf("Trigger(%d)  SystemMainState(%#x), gTriggerType(%d)\n", door,
              gDeviceState.SystemMainState.load(), gTriggerType.load());
  // Doors above 1 only leave their mark in gTriggerType: no chime, no ring and no change of the
  // current door.
  if (door > 1) {
    gTriggerType.store(1);
    return;
  }
  // During a talk the new door becomes the current one, so later unlock and monitor orders go to
  // it, but the call state and the chime are left alone.
  if (GetSystemMainState() == SYSTEM_STATE_TALKING) {
    gCurrentDoor.store(door);
    std::printf("Taking phone\n");
    return;
  }
  // The timer is armed again on each trigger, so a button pressed repeatedly chimes once until the
  // presses pause for the whole hold time.
  if (SoftTimerStopped(AppTimer(ChimeHoldTimer))) RingChime();
  ArmAppTimer(ChimeHoldTimer, 500);
  // The chime's pulse takes a moment: a talk the phone started meanwhile keeps the call. The door
  // goes in first, so that a talk that starts as soon as the state rings finds it.
  gCurrentDoor.store(door);
  if (!CallStateRingIfFree(door, false)) {
    std::printf("Taking phone\n");
    return;
  }
  gDeviceState.VideoReady.store(1);
  if (!building()) {
    gTriggerType.store(0);
    std::printf("Com Order ComOrder_DeviceTriger %d\n", door);
    if (gPushEnable.load()) {
      PushMsgTriggerAsync(1);
      core_hook::ResponedDoorbell(door, 0);
    }
  } else if (door == 1) {
    if (gPushEnable.load()) PushMsgTriggerAsync(1);
  } else {
    gTriggerType.store(1);
  }
}

// TakeUpRoom holds the source that picked up, or 255 for none; a source is four bits, 0 to 15, so
// it never equals 255. Only the holder can end its own call. While nobody holds it, source 1 may
// still clear the ringing.
void take_off(uint8_t source) {
  std::printf("ComOrder_TakeOff TakeUpRoom(%d)  uSource(%d)\n", gDeviceState.TakeUpRoom.load(),
              source);
  if (source == gDeviceState.TakeUpRoom.load()) {
    ResetDoorRingState();
    gDeviceState.TakeUpRoom.store(255);
    // A running unlock timer keeps the state from changing here, even though the room has already
    // been released.
    if (gLocalCall.load() == 1 && SoftTimerStopped(AppTimer(UnlockTimer)))
      CallStateBackToMotionWatch();
  } else if (gDeviceState.TakeUpRoom.load() == 255 && source == 1) {
    ResetDoorRingState();
  }
}

void take_up(uint8_t source) {
  // Before the stop: a push still taking its picture either sees the pick-up or has armed the
  // timer that the stop finds.
  PushMsgPickUp();
  if (gPushEnable.load() == 0) StopAppTimer(PushSendTimer);
  if (gLocalCall.load() == 0) ArmAppTimer(StateTimer, 200);
  // With viewers present the pick-up is not recorded: the bus gets a monitor order for the current
  // door instead, and TakeUpRoom keeps its value, so this source gains no right to unlock. The
  // frame goes straight to the serial ring, as this is already the intercom thread.
  if (gDeviceState.ViewerCount.load() > 0) {
    SendTalkOrder(ComOrder_Monitor, gCurrentDoor.load(), 0, 0);
  } else {
    gDeviceState.TakeUpRoom.store(source);
    std::printf("Com Order ComOrder_TakeUp %d\n", source);
  }
}

void unlock(uint8_t source) {
  std::printf("ComOrder_UnLock TakeUpRoom(%d)  uSource(%d)\n", gDeviceState.TakeUpRoom.load(),
              source);
  // Only the source that picked up may open the door. While TakeUpRoom is 255 no source matches,
  // so an unlock without a pick-up does nothing.
  if (source != gDeviceState.TakeUpRoom.load()) return;
  ArmAppTimer(UnlockTimer, 500);
  core_hook::ReportDoorLockState(gCurrentDoor.load(), 1);
  DoorUnlock(nullptr);
  core_hook::OSD_ShowIcon(0, 50, 400);
}

void handle_talk(const uint8_t* f, uint8_t source) {
  switch (f[1]) {
    case ComOrder_DeviceTriger:
      door_call(f[2]);
      break;
    case ComOrder_StateQuery:
    case ComOrder_StateQuery2:
      SendDeviceState(source);
      break;
    case ComOrder_TakeOff:
      take_off(source);
      break;
    case ComOrder_TakeUp:
      take_up(source);
      break;
    case ComOrder_UnLock:
      unlock(source);
      break;
    case ComOrder_UnLockFeedback:
      std::printf("Com Order ComOrder_UnLockFeedback %d\n", f[2]);
      // The frame gives the time in units of 100: 5 arms 500, the same as a local unlock. The
      // largest byte, 255, gives 25500, which still fits the 16-bit argument.
      ArmAppTimer(UnlockTimer, static_cast<uint16_t>(f[2] * 100));
      break;
    default:
      break;
  }
}

// A first byte of 2 marks a sent frame still waiting for its echo. The mark is cleared by the
// first frame compared, whether it matches or not, so one sent frame hides at most one received
// frame and a later identical order is handled. The lock is needed because senders on other
// threads write the same record.
bool is_own_echo(const uint8_t* f) {
  std::lock_guard lock(gSerialLinkMutex);
  uint8_t* last = gDeviceState.LastSentFrame;
  if (last[0] != 2) return false;
  last[0] = 0;
  return std::memcmp(last, f, 11) == 0;
}

}  // namespace

// Returns 0 even when post drops the order; the drop shows only in the log.
int PostTalkOrder(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target) {
  post(order, val1, val2, target);
  return 0;
}

// The target is not put on the bus: TalkProcessTakeOrder uses it to choose the address, non-zero
// for DoorAddress and 0 for the station derived from this unit's block.
int PostCodingOrder(uint8_t order, uint8_t target) {
  post(order, 0, 0, target);
  return 0;
}

void SendTalkOrder(uint8_t order, uint8_t val1, uint8_t val2, uint8_t target) {
  // Mode and address are read once, so the frame and the log lines agree even if a received order
  // changes them meanwhile.
  const bool b = building();
  const int32_t addr = CodingAddress.load();
  COM_FRAME_S fr = BuildTalkFrame(order, val1, val2, target, b, addr);
  char line[160];
  std::snprintf(line, sizeof line, "uOrder(%#x)  uVal1(%#x) uVal2(%#x) uTarget(%d)", order, val1,
                val2, target);
  ALOG_INFO_AT("SendTalkOrder", "%s", line);
  if (b) {
    std::snprintf(line, sizeof line,
                  "CodingAddress(%d)  uTempOrderArray[6](%#x)  uTempOrderArray[7](%#x)  "
                  "uTempOrderArray[8](%#x)",
                  addr, fr.data[7] - COM_VALUE_OFFSET, fr.data[8] - COM_VALUE_OFFSET,
                  fr.data[9] - COM_VALUE_OFFSET);
    ALOG_INFO_AT("SendTalkOrder", "%s", line);
  }
  // SerialQueueFrame expects frame bytes 1 to 10, hence the step over byte 0 here and in the other
  // senders.
  SerialQueueFrame(fr.data + 1, SERIAL_TALK_PORT);
}

void SendCodingOrder(uint8_t order, uint32_t first, uint32_t second, int port) {
  COM_FRAME_S fr = BuildCodingFrame(order, first, second);
  SerialQueueFrame(fr.data + 1, port);
}

void SendDeviceState(uint8_t source) {
  std::printf("SendDeviceState\n");
  // While talking, the code carries the door counted from one: door 0 gives 0x501 and door 1 gives
  // 0x502. Other states are all reported as 0x200.
  uint16_t code = GetSystemMainState() == SYSTEM_STATE_TALKING
                      ? static_cast<uint16_t>(0x500 + gCurrentDoor.load() + 1)
                      : 0x200;
  COM_FRAME_S fr = BuildDeviceStateFrame(code, source, building(), CodingAddress.load());
  SerialQueueFrame(fr.data + 1, SERIAL_TALK_PORT);
}

void SendBusConfigFrame(int selector, int index) {
  COM_FRAME_S fr = BuildBusConfigFrame(selector, index);
  SerialQueueFrame(fr.data + 1, SERIAL_TALK_PORT);
  ArmAppTimer(BusCfgTimer, kBusConfigTicks);
}

// In building mode the door argument is ignored and gCurrentDoor decides: door 1 gets a talk
// order, another door a coded one. That goes to the calling station's address while someone talks
// or watches, and otherwise to the block's own station.
void SendUnlockOrder(int door) {
  if (!building()) {
    PostTalkOrder(ComOrder_UnLock, static_cast<uint8_t>(door), 0, 0);
  } else if (gCurrentDoor.load() == 1) {
    PostTalkOrder(ComOrder_UnLock, 1, 0, 0);
  } else {
    bool active =
        GetSystemMainState() == SYSTEM_STATE_TALKING || gDeviceState.ViewerCount.load() > 0;
    PostCodingOrder(ComOrder_CodingUnLock, active ? 1 : 0);
  }
}

void SendGateOrder(void) {
  PostTalkOrder(ComOrder_Gate, gCurrentDoor.load(), 0, 0);
}

void ComMonitorControl(int door, int on) {
  if (on) {
    PostTalkOrder(ComOrder_Monitor, static_cast<uint8_t>(door), 0, 0);
    return;
  }
  // A coded talk needs its own take-off to the station in DoorAddress, queued ahead of the plain
  // one below. The flag is cleared first, so a second stop sends only the plain take-off. In the
  // busy state the station gets none.
  if (gDeviceState.CodedTalkActive.load()) {
    std::printf("%#x\n", gDeviceState.SystemMainState.load());
    gDeviceState.CodedTalkActive.store(0);
    if (GetSystemMainState() != SYSTEM_STATE_BUSY) PostCodingOrder(ComOrder_CodingTakeOff, 1);
  }
  PostTalkOrder(ComOrder_TakeOff, 0, 0, 0);
}

int CreateOrderQueues(void) {
  // Private queues: a queue left by an earlier run can never replay stale orders.
  int talk = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  int order = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  gDeviceState.TalkQueueId.store(talk);
  gDeviceState.OrderQueueId.store(order);
  g_queues_ready.store(order >= 0);
  COM_ORDER_MSG_S drain{};
  while (order >= 0 && msgrcv(order, &drain, COM_ORDER_MSG_SIZE, 0, IPC_NOWAIT) >= 0) {
  }
  return order >= 0 && talk >= 0 ? 0 : -1;
}

// The flag falls first, so new posts are refused before the ids go. A poster already in its retry
// loop gets an error from the removed queue and gives up. Exchanging the ids for -1 makes a second
// call do nothing.
void CloseOrderQueues(void) {
  g_queues_ready.store(false);
  int talk = gDeviceState.TalkQueueId.exchange(-1);
  int order = gDeviceState.OrderQueueId.exchange(-1);
  if (talk >= 0) msgctl(talk, IPC_RMID, nullptr);
  if (order >= 0) msgctl(order, IPC_RMID, nullptr);
}

// Building mode starts off and returns only with a building order from the bus. Queues that
// already exist are kept, so orders posted before the thread started are still sent.
void TalkProcessStart(void) {
  FloorModel.store(0);
  if (!g_queues_ready.load()) CreateOrderQueues();
  if (RoomInfoExists() == 0) {
    int32_t a = 0;
    if (ReadRoomInfo(&a) == 0) CodingAddress.store(a);
    std::printf("%d \n", CodingAddress.load());
  }
  SendBusConfigFrame(0, 255);
  SendCodingOrder(ComOrder_CodingAnnounce, 0, 0, SERIAL_TALK_PORT);
}

int TalkProcessTakeOrder(void) {
  COM_ORDER_MSG_S msg{};
  if (!g_queues_ready.load()) return 0;
  // Type 0 takes the oldest message, so orders reach the bus in the order they were posted; with
  // IPC_NOWAIT an empty queue does not hold up the pass.
  if (msgrcv(gDeviceState.OrderQueueId.load(), &msg, COM_ORDER_MSG_SIZE, 0, IPC_NOWAIT) < 0)
    return 0;
  if (msg.order > 31) {
    int32_t addr = CodingAddress.load();
    // Without a target the station address comes from this unit's own: for 121234, 120000 +
    // 10000001 = 10120001. That equals the DoorAddress that building_config stores for building 1,
    // block 12.
    uint32_t first = msg.target != 0
                         ? static_cast<uint32_t>(gDeviceState.DoorAddress.load())
                         : static_cast<uint32_t>(addr / 10000 * 10000) + kCodedBuildingBase;
    std::printf("CodingAddress(%d)\n", addr);
    SendCodingOrder(msg.order, first, static_cast<uint32_t>(addr), SERIAL_TALK_PORT);
  } else {
    SendTalkOrder(msg.order, msg.val1, msg.val2, msg.target);
  }
  return 1;
}

// Keeps the earlier setting, so that when these objects are nested the inner one's end does not
// switch waiting back on.
OrderQueueNoWait::OrderQueueNoWait() : was_(t_order_no_wait) {
  t_order_no_wait = true;
}

OrderQueueNoWait::~OrderQueueNoWait() {
  t_order_no_wait = was_;
}

void HandleReceivedFrame(uint8_t* f) {
  // This thread alone empties the queue: waiting on it for room would wait for ever.
  OrderQueueNoWait no_wait;
  std::printf("FloorModel(%d) %#x\n", FloorModel.load(), f[1]);
  // The echo test comes first: on a shared bus the unit hears its own frames and would otherwise
  // carry out its own orders.
  if (is_own_echo(f)) return;
  if (handle_coded(f)) return;
  uint8_t target = f[7];
  if (building()) {
    // In building mode the last four address digits are spread over three bytes. For 121234, f[7]
    // has 1 in its high half, f[8] is 0x23 and f[9] has 4 in its high half. The low half of f[7]
    // is then the target and that of f[9] the source. The block digits are not compared.
    const int32_t a = CodingAddress.load() % 10000;
    const int th = a / 1000 % 10, hu = a / 100 % 10, te = a / 10 % 10, un = a % 10;
    if ((f[9] >> 4) != un || f[8] != hu * 16 + te || (f[7] >> 4) != th) return;
    target = f[7] & 0x0F;
  }
  if (target != 0 && target != COM_OWN_SOURCE) return;
  handle_talk(f, f[9] & 0x0F);
}

void TalkProcessPass(void) {
  TalkProcessTakeOrder();
  const int fd = SerialPortFd();
  uint8_t buf[12];
  int n = 0;
  if (fd >= 0) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    // The 10 ms limit paces the whole loop, so a queued order waits about that long for its turn
    // on a quiet bus. Without a port the same select is a plain sleep, which keeps the loop from
    // spinning.
    timeval tv{0, 10000};
    if (select(fd + 1, &rd, nullptr, nullptr, &tv) > 0) n = SerialRead(SERIAL_TALK_PORT, buf);
  } else {
    timeval tv{0, 10000};
    select(0, nullptr, nullptr, nullptr, &tv);
  }
  // A failed read gives a negative count, and the loop then feeds nothing.
  for (int i = 0; i < n; ++i) SerialRecvByte(SERIAL_TALK_PORT, buf[i]);
  // Served every pass, so time-outs and pacing run on a quiet bus too.
  SerialLinkService(SERIAL_TALK_PORT);
  uint8_t frame[12];
  if (SerialGetFrame(frame, SERIAL_TALK_PORT)) HandleReceivedFrame(frame);
}

void* ProcessTalkData(void*) {
  // The name has 15 characters, the longest Linux keeps for a thread.
  prctl(PR_SET_NAME, "ProcessTalkData");
  TalkProcessStart();
  for (;;) TalkProcessPass();
  return nullptr;
}
