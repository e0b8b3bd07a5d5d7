// Reference-counted data: copies, taken-over buffers, and the last holder freeing.
#include "base/workq/rfc_data.h"

#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "base/mem/mem_pool.h"

namespace {

// Checks who frees what: a copied record is untouched by later changes to the caller's text, a
// taken-over buffer keeps its address and goes with the record, and null or zero-length input
// gives no record. The last argument of cr_rfc_data is the starting number of holders; a put gives
// up one hold, and the data may be read only while a hold remains.
TEST(RfcData, CopyOrTakeOverAndFreeAtTheLastPut) {
  char text[] = "report";
  EXPECT_EQ(nullptr, cr_rfc_data(nullptr, 4, 1, 1));
  EXPECT_EQ(nullptr, cr_rfc_data(text, 0, 1, 1));
  RFC_DATA_S* copy = cr_rfc_data(text, sizeof(text), 1, 2);
  ASSERT_NE(nullptr, copy);
  text[0] = 'X';
  EXPECT_EQ(1, copy->copied);
  EXPECT_STREQ("report", static_cast<char*>(copy->data));
  put_rfc_data(copy);
  EXPECT_STREQ("report", static_cast<char*>(copy->data));  // still held once
  put_rfc_data(copy);                                      // freed (ASan: no leak)

  void* owned = Malloc(16);
  RFC_DATA_S* taken = cr_rfc_data(owned, 16, 0, 1);
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ(owned, taken->data);
  get_rfc_data(taken);
  put_rfc_data(taken);
  put_rfc_data(taken);  // frees the taken-over buffer with the record
  put_rfc_data(nullptr);
  get_rfc_data(nullptr);
}

TEST(RfcData, HoldersOnManyThreads) {
  char payload[64] = "x";
  RFC_DATA_S* r = cr_rfc_data(payload, sizeof(payload), 1, 1);
  ASSERT_NE(nullptr, r);
  std::vector<std::thread> ts;
  // The threads' holds are all taken before the first put, so the count goes from 1 to 9 and back
  // to 1 and cannot reach zero early.
  for (int i = 0; i < 8; ++i) get_rfc_data(r);
  for (int i = 0; i < 8; ++i) ts.emplace_back([r] { put_rfc_data(r); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(1, r->count);
  put_rfc_data(r);
}

}  // namespace
