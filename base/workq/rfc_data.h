// Reference-counted data: a buffer shared between threads, freed when the last holder lets go.
#pragma once

#include <stdint.h>

#include "base/os/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  MUTEX_HANDLE mutex;
  int32_t copied;  // 1: the data lies in the same allocation, behind the record
  int32_t count;
  uint32_t len;
  void* data;
} RFC_DATA_S;

// NULL for NULL data or len 0. copy 1: record and a copy of the data in one allocation;
// otherwise the record takes the caller's buffer over (a Malloc block, freed with it).
RFC_DATA_S* cr_rfc_data(void* data, uint32_t len, int32_t copy, int32_t count);
void get_rfc_data(RFC_DATA_S* rfc);
void put_rfc_data(RFC_DATA_S* rfc);
void del_rfc_data(RFC_DATA_S* rfc);

#ifdef __cplusplus
}
#endif
