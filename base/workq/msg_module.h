// Message modules: a thread that serves one message queue with its handler table.
#pragma once

#include <stdint.h>

#include "base/thread/thread.h"
#include "base/workq/msg_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  THRD_HANDLE thread;
  MSG_QUE_S* msg_que;
} MSG_MODULE_S;

int32_t module_create(MSG_MODULE_S** out, THRD_ENTER_CB enter, THRD_EXIT_CB exit,
                      const THRD_PARAM_S* param);
int32_t module_release(MSG_MODULE_S* module);
int32_t module_post_msg(MSG_MODULE_S* module, MSG_ID id, void* data, uint32_t len);
// Posts a fresh Malloc copy of len bytes; the handler owns and frees it.
int32_t module_post_msg_copy(MSG_MODULE_S* module, MSG_ID id, const void* src, uint32_t len);
int32_t module_post_urgent_msg(MSG_MODULE_S* module, MSG_ID id, void* data, uint32_t len);
int32_t module_reg_msgcb(MSG_MODULE_S* module, MSG_ID id, MSG_CALLBACK cb);
int32_t module_unreg_msgcb(MSG_MODULE_S* module, MSG_ID id);
// UnregOwnMsgCb: gives back an id only while the caller (handler cb) holds it.
int32_t module_unreg_own_msgcb(MSG_MODULE_S* module, MSG_ID id, MSG_CALLBACK cb);
int32_t module_get_free_msgid(MSG_MODULE_S* module, MSG_ID* id);
int32_t module_cr_tm_msg_hand(MSG_MODULE_S* module, void* data, TM_MSG_CB cb, TM_MSG_S** out);
int32_t module_start_tm_msg(TM_MSG_S* tm_msg, uint32_t interval_ms, TIMER_TYPE_E type);
int32_t module_stop_tm_msg(TM_MSG_S* tm_msg);
int32_t module_release_tm_msg(TM_MSG_S* tm_msg);

#ifdef __cplusplus
}
#endif
