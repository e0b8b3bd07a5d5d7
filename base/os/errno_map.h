// Maps the system's errno to the SDK's small negative socket error codes.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  UNW_SUCCESS = 0,
  UNW_EINTR = -2,
  UNW_EBADF = -3,
  UNW_EAGAIN = -4,
  UNW_EFAULT = -5,
  UNW_EBUSY = -6,
  UNW_EINVAL = -7,
  UNW_ENFILE = -8,
  UNW_EMFILE = -9,
  UNW_ENOSPC = -10,
  UNW_EPIPE = -11,
  UNW_EWOULDBLOCK = -12,
  UNW_ENOTSOCK = -13,
  UNW_ENOPROTOOPT = -14,
  UNW_EADDRINUSE = -15,
  UNW_EADDRNOTAVAIL = -16,
  UNW_ENETDOWN = -17,
  UNW_ENETUNREACH = -18,
  UNW_ENETRESET = -19,
  UNW_ECONNRESET = -20,
  UNW_ENOBUFS = -21,
  UNW_EISCONN = -22,
  UNW_ENOTCONN = -23,
  UNW_ETIMEDOUT = -24,
  UNW_ECONNREFUSED = -25,
  UNW_EHOSTDOWN = -26,
  UNW_EHOSTUNREACH = -27,
  UNW_ENOMEM = -28,
  UNW_EMSGSIZE = -29,
} UNW_ERRNO_E;

typedef struct {
  int32_t sys_err;
  int32_t unw_err;
} UNW_ERRNO_TRANS_S;

#define UNW_ERRNO_TRANS_NUM 28
// The exported table, in the order of its codes (-2 .. -29).
extern const UNW_ERRNO_TRANS_S unw_errno_trans[UNW_ERRNO_TRANS_NUM];

// Code of the current errno; an errno not in the table gives -(errno + 100).
int32_t unw_get_errno(void);
// Code of a given errno value.
int32_t unw_errno_code(int32_t sys_errno);

#ifdef __cplusplus
}
#endif
