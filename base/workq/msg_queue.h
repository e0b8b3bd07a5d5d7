// Message queues with a handler table by message id, and timer messages run on the queue's thread.
#pragma once

#include <stdint.h>

#include "base/os/list.h"
#include "base/timer/sys_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t MSG_ID;

typedef struct {
  uint32_t msgID;  // index into the handler table
  void* data;
  uint32_t len;
} MESSAGE_S;

typedef struct {
  LIST_NODE_S node;
  MESSAGE_S msg;
  int32_t owned;  // data is a copy the queue frees when the message is dropped unhandled
} MSG_LIST_S;

typedef void (*MSG_CALLBACK)(MESSAGE_S* msg);
typedef struct msg_que_s MSG_QUE_S;

typedef struct tm_msg_s TM_MSG_S;
typedef void (*TM_MSG_CB)(TM_MSG_S* tm_msg);

struct tm_msg_s {
  TIMER_ID timer;
  MSG_QUE_S* msg_que;
  TM_MSG_CB cb;
  MSG_ID msgID;
  void* data;  // the creator's user data
};

#define MSG_ERR_NOT_FOUND (-501)
#define MSG_ERR_EMPTY (-502)
#define MSG_ERR_ID_TAKEN (-503)  // the id has another owner (its handler, or its taker)
#define MSG_QUE_SEM_MAX 1000

int32_t CreateMsgQueAndInit(MSG_QUE_S** out);
// at_tail 1: at the tail; 0: at the head. 0, -2, -3.
int32_t AddMsgNodeToQueue(MSG_QUE_S* que, MSG_ID id, void* data, uint32_t len, int32_t at_tail);
int32_t PostMessage(MSG_QUE_S* que, MSG_ID id, void* data, uint32_t len);
// Like PostMessage, but the queue frees data (with Free) if the message is dropped unhandled.
int32_t PostOwnedMessage(MSG_QUE_S* que, MSG_ID id, void* data, uint32_t len);
int32_t PostInstancyMsg(MSG_QUE_S* que, MSG_ID id, void* data, uint32_t len);
int32_t WaitMessage(MSG_QUE_S* que, MSG_LIST_S** entry);
int32_t GetFirstMsgFromQueue(MSG_QUE_S* que, MSG_LIST_S** entry);
int32_t GetMsgNodeFromQueue(MSG_QUE_S* que, MSG_ID id, MSG_LIST_S** entry);
int32_t GetMsgNodeNum(MSG_QUE_S* que, int32_t* num);
int32_t DelAndFreeMsgNodeFromQueue(MSG_QUE_S* que, MSG_LIST_S* entry);
// Registers on a free id or one this thread took with GetFreeMsgId; MSG_ERR_ID_TAKEN when the id
// already has a handler, or another thread took it and has not registered yet.
int32_t RegMsgCb(MSG_QUE_S* que, MSG_ID id, MSG_CALLBACK cb);
// Gives the id back; messages still queued for it are dropped. MSG_ERR_ID_TAKEN for an id that
// another thread took and has not registered yet.
int32_t UnregMsgCb(MSG_QUE_S* que, MSG_ID id);
// Gives back an id its holder took to register cb on: freed when cb is its handler, or, when the
// registration did not happen, when this thread took it; 0 when it is free already. Another
// holder's id (a second, stale give-back after the id went to a new owner) is refused with
// MSG_ERR_ID_TAKEN and keeps its handler and its queued messages.
int32_t UnregOwnMsgCb(MSG_QUE_S* que, MSG_ID id, MSG_CALLBACK cb);
// The lowest free handler slot, held for the calling thread until it registers or gives it back,
// growing the table by 4 when all are used; -1 none, -3.
int32_t GetFreeMsgId(MSG_QUE_S* que, MSG_ID* id);
// The message loop of a queue's thread; returns once the queue is released.
void MsgQueLoop(MSG_QUE_S* que);
// Stops the loop and frees the queue once the loop has let go of it.
int32_t ReleaseMsgQue(MSG_QUE_S* que);

int32_t CreateTimerMsgHandle(MSG_QUE_S* que, void* data, TM_MSG_CB cb, TM_MSG_S** out);
int32_t StartTimerMsg(TM_MSG_S* tm_msg, uint32_t interval_ms, TIMER_TYPE_E type);
int32_t StopTimerMsg(TM_MSG_S* tm_msg);
// Frees the handler slot, deletes the timer, drops its queued deliveries, frees the record.
int32_t ReleaseTimerMsg(TM_MSG_S* tm_msg);

#ifdef __cplusplus
}

namespace gw::base {
// Marks a queue as served by a loop thread that is about to start, so that a release
// before the loop runs waits for it (or leaves the freeing to it) instead of freeing the
// queue under the starting thread.
void msg_que_expect_loop(MSG_QUE_S* que, bool expected);
}  // namespace gw::base
#endif
