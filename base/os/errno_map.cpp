// Maps the system's errno to the SDK's small negative socket error codes.
#include "base/os/errno_map.h"

#include <errno.h>

// In the order of the codes. EWOULDBLOCK equals EAGAIN here, so -12 is never produced.
extern "C" const UNW_ERRNO_TRANS_S unw_errno_trans[UNW_ERRNO_TRANS_NUM] = {
    {EINTR, UNW_EINTR},
    {EBADF, UNW_EBADF},
    {EAGAIN, UNW_EAGAIN},
    {EFAULT, UNW_EFAULT},
    {EBUSY, UNW_EBUSY},
    {EINVAL, UNW_EINVAL},
    {ENFILE, UNW_ENFILE},
    {EMFILE, UNW_EMFILE},
    {ENOSPC, UNW_ENOSPC},
    {EPIPE, UNW_EPIPE},
    {EWOULDBLOCK, UNW_EWOULDBLOCK},
    {ENOTSOCK, UNW_ENOTSOCK},
    {ENOPROTOOPT, UNW_ENOPROTOOPT},
    {EADDRINUSE, UNW_EADDRINUSE},
    {EADDRNOTAVAIL, UNW_EADDRNOTAVAIL},
    {ENETDOWN, UNW_ENETDOWN},
    {ENETUNREACH, UNW_ENETUNREACH},
    {ENETRESET, UNW_ENETRESET},
    {ECONNRESET, UNW_ECONNRESET},
    {ENOBUFS, UNW_ENOBUFS},
    {EISCONN, UNW_EISCONN},
    {ENOTCONN, UNW_ENOTCONN},
    {ETIMEDOUT, UNW_ETIMEDOUT},
    {ECONNREFUSED, UNW_ECONNREFUSED},
    {EHOSTDOWN, UNW_EHOSTDOWN},
    {EHOSTUNREACH, UNW_EHOSTUNREACH},
    {ENOMEM, UNW_ENOMEM},
    {EMSGSIZE, UNW_EMSGSIZE},
};

// The first match wins: EAGAIN and EWOULDBLOCK share a value, so both give -4 from the earlier
// entry.
extern "C" int32_t unw_errno_code(int32_t sys_errno) {
  if (sys_errno == unw_errno_trans[0].sys_err) return unw_errno_trans[0].unw_err;
  for (int i = 1; i < UNW_ERRNO_TRANS_NUM; ++i) {
    if (unw_errno_trans[i].sys_err == sys_errno) return unw_errno_trans[i].unw_err;
  }
  // The offset of 100 keeps unlisted positive values clear of the table's codes: 2 (ENOENT)
  // becomes -102. A sys_errno of 0 is not in the table either and gives -100, not UNW_SUCCESS.
  return -(sys_errno + 100);
}

// errno belongs to the calling thread and later library calls may change it, so call this right
// after the call that failed.
extern "C" int32_t unw_get_errno(void) {
  return unw_errno_code(errno);
}
