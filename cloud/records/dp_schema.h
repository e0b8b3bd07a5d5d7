// Data-point model from a device's schema: one DP_CNTL_S per object of the schema array.
#pragma once
#include <cstdint>

#include "cloud/records/dp_types.h"

#define DP_MAX_NUM 254

// Counts the DPs of a schema (a real JSON array walk): 1..254, or -802 / -929.
int dp_schema_count(const char* schema);
// Fills dp[0..n) from the schema; *dev_passive set when any DP has "passive".
// Errors: -802 not JSON, -803 member missing, -920 unknown property type, -929 count, -3 memory.
int dp_schema_parse(const char* schema, DP_CNTL_S* dp, uint8_t* num, uint32_t* dev_passive);
// Frees the texts a model holds (string buffers, enum names).
void dp_schema_free(DP_CNTL_S* dp, uint8_t num);
