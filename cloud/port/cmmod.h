// The cloud side's "cmmod" message thread: activation, provisioning, reset and upgrade steps run
// here.
#pragma once
#include <cstdint>

#include "base/workq/msg_queue.h"

typedef MSG_CALLBACK CMMOD_MSG_CB;
typedef TM_MSG_CB CMMOD_TM_MSG_CB;

int cmmod_init(void);
int cmmod_release(void);
int cmmod_get_free_msgid(uint16_t* msg_id);
int cmmod_reg_msgcb(uint16_t msg_id, CMMOD_MSG_CB cb);
int cmmod_unreg_msgcb(uint16_t msg_id);
// Gives back an id only while its caller holds it (cb is its handler, or it took the id and its
// registration failed): a stale second give-back never frees the id of its next owner.
int cmmod_unreg_own_msgcb(uint16_t msg_id, CMMOD_MSG_CB cb);
int cmmod_post_msg(uint16_t msg_id, void* data, uint32_t len);
int cmmod_post_msg_copy(uint16_t msg_id, const void* data, uint32_t len);
int cmmod_post_urgent_msg(uint16_t msg_id, void* data, uint32_t len);
int cmmod_cr_tm_msg_hand(CMMOD_TM_MSG_CB cb, void* data, TM_MSG_S** tm_msg);
int cmmod_start_tm_msg(TM_MSG_S* tm_msg, uint32_t interval_ms, int type);
int cmmod_stop_tm_msg(TM_MSG_S* tm_msg);
int cmmod_release_tm_msg(TM_MSG_S* tm_msg);
