// Log sequences: small named flight recorders closed by an error event.
#pragma once
#include <cstdint>

typedef enum : uint8_t {
  LOG_SEQ_ID = 0,
  LOG_SEQ_INT = 1,
  LOG_SEQ_HEX = 2,
  LOG_SEQ_TIME = 3,
  LOG_SEQ_STR = 4,
} LOG_SEQ_TP_E;

// One event, 24 bytes.
typedef struct LOG_SEQ_DATA_S {
  uint8_t id;
  uint8_t type;  // LOG_SEQ_TP_E
  // Set this and the unused bytes of val to zero: errors are compared over the whole struct.
  uint8_t pad[2];
  union {
    int32_t i;
    uint32_t u;
    // Text of exactly 20 characters needs no terminator, as rendering stops at the size of the
    // array.
    char str[20];
  } val;
} LOG_SEQ_DATA_S;
static_assert(sizeof(LOG_SEQ_DATA_S) == 24, "log sequence event is 24 bytes");

typedef struct LOG_SEQ_S LOG_SEQ_S;
// Runs on the thread that inserted the error, with the sequence already closed and its lock free,
// so it may render or reset the sequence.
typedef void (*LOG_SEQ_ERR_CB)(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);

#define OPRT_LOG_SEQ_CLOSED (-1200)
#define OPRT_LOG_SEQ_NOT_CLOSED (-1201)

int create_log_seq(const char* name, LOG_SEQ_ERR_CB cb, LOG_SEQ_S** out);
int insert_log_seq(LOG_SEQ_S* seq, const LOG_SEQ_DATA_S* ev);
int insert_error_log_seq(LOG_SEQ_S* seq, const LOG_SEQ_DATA_S* ev);
int reset_log_seq(LOG_SEQ_S* seq);
int make_log_seq_string(LOG_SEQ_S* seq, char** out);  // the caller frees with Free
int change_log_seq_name(LOG_SEQ_S* seq, const char* name);
int release_log_seq(LOG_SEQ_S* seq);
