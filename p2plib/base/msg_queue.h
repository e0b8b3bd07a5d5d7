// Thread-safe byte-message queue between the library's threads.
#pragma once
#include <cstdint>

// Limits the length of one message in bytes; msg_queue_post refuses longer ones with 0. The number
// of queued messages has no limit.
constexpr int MSG_QUEUE_MAX_ITEM = 204800;

struct msg_queue;

msg_queue* msg_queue_create();
void msg_queue_close(msg_queue* q);
void msg_queue_destroy(msg_queue* q);
int msg_queue_size(msg_queue* q);
int msg_queue_post(msg_queue* q, int topic, const void* data, int len);
// Blocks until a message arrives or the queue is closed, while msg_queue_try_pop returns 0 at once
// when empty.
int msg_queue_wait_pop(msg_queue* q, int* topic, void* buf, int* len);
int msg_queue_try_pop(msg_queue* q, int* topic, void* buf, int* len);
int msg_queue_timed_pop(msg_queue* q, int* topic, void* buf, int* len, int ms);
int msg_queue_take_all(msg_queue* q, msg_queue* other);
int msg_queue_post_event(msg_queue* q, int topic, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
