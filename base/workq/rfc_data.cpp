// Reference-counted data: a buffer shared between threads, freed when the last holder lets go.
#include "base/workq/rfc_data.h"

#include <string.h>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"

namespace {
// Hands one block of data to several holders and counts them under the record's own mutex.
// cr_rfc_data sets the starting count, get_rfc_data adds a holder, and put_rfc_data drops one and
// frees the record at zero; del_rfc_data frees it whatever the count. Copied data goes with the
// record's allocation, so only a taken-over buffer needs its own Free.
void free_record(RFC_DATA_S* rfc) {
  ReleaseMutex(rfc->mutex);
  if (!rfc->copied) Free(rfc->data);
  Free(rfc);
}
}  // namespace

extern "C" RFC_DATA_S* cr_rfc_data(void* data, uint32_t len, int32_t copy, int32_t count) {
  if (!data || len == 0) return nullptr;
  RFC_DATA_S* rfc;
  if (copy == 1) {
    rfc = static_cast<RFC_DATA_S*>(Malloc(sizeof(RFC_DATA_S) + len));
    if (!rfc) return nullptr;
    rfc->data = rfc + 1;
    memcpy(rfc->data, data, len);
    rfc->copied = 1;
  } else {
    rfc = static_cast<RFC_DATA_S*>(Malloc(sizeof(RFC_DATA_S)));
    if (!rfc) return nullptr;
    rfc->data = data;
    rfc->copied = 0;
  }
  if (CreateMutexAndInit(&rfc->mutex) != 0) {
    Free(rfc);  // a taken-over buffer stays with the caller on failure
    return nullptr;
  }
  rfc->len = len;
  rfc->count = count;
  return rfc;
}

extern "C" void get_rfc_data(RFC_DATA_S* rfc) {
  if (!rfc) return;
  LockMutex(rfc->mutex);
  rfc->count++;
  UnlockMutex(rfc->mutex);
}

extern "C" void put_rfc_data(RFC_DATA_S* rfc) {
  if (!rfc) return;
  LockMutex(rfc->mutex);
  // The result is kept in a local under the lock: two callers dropping the last two holds see 1
  // and 0, so just one frees.
  const int32_t left = --rfc->count;
  UnlockMutex(rfc->mutex);
  if (left == 0) {
    free_record(rfc);
  } else if (left < 0) {
    PR_ERR("rfc data %p released more often than held", static_cast<void*>(rfc));
  }
}

extern "C" void del_rfc_data(RFC_DATA_S* rfc) {
  if (!rfc) return;
  free_record(rfc);
}
