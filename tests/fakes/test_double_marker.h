// Put into every object file of the test doubles (by the build, not by hand): one marker symbol
// per file, by which a check finds a test double linked into the gateway.
#pragma once

#define GW_TEST_DOUBLE_JOIN2(a, b) a##b
#define GW_TEST_DOUBLE_JOIN(a, b) GW_TEST_DOUBLE_JOIN2(a, b)
extern "C" __attribute__((used))
const char GW_TEST_DOUBLE_JOIN(gw_test_double_, GW_TEST_DOUBLE_UNIT)[] = "test double";
