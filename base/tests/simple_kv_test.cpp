// The key-value file store: keys, slots, fuzzy access, deletes, format, failures on disk.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "base/kvs/kv_codec.h"
#include "base/kvs/kv_file_io.h"
#include "base/kvs/simple_kv.h"
#include "base_test_util.h"
#include "kvs_test_util.h"

namespace {

using namespace kvs_test;

// Drives an open store through writes, reads, deletes, format and factory reset, and checks both
// the returned codes and the bytes on disk. Each test has its own folder; the fixture opens it,
// and reopen closes and opens it again to show what really reached the files. Failures are brought
// about by changing bytes under the open store, by replacing its file operations, or by a child
// process with a file-size limit. The Python reader serves as a second opinion on the file format.
const uint8_t kSimpleKvKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// The value goes in with its length and may contain zero bytes; the key goes in as a C string and
// would end at the first one.
int simple_kv_put(const std::string& key, const std::string& value) {
  return simplekv_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                        uint32_t(value.size()));
}

// On failure the code is returned and *value stays as it was, so callers must look at the code
// first.
int get(const std::string& key, std::string* value) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int ret = simplekv_read(key.c_str(), &data, &len);
  if (ret == 0) {
    value->assign(reinterpret_cast<char*>(data), len);
    simplekv_free_data(data);
  }
  return ret;
}

// Every failure looks the same here, absent or damaged; tests that care about the code call get
// instead.
std::string simple_kv_get_or(const std::string& key) {
  std::string v;
  return get(key, &v) == 0 ? v : "<missing>";
}

class SimpleKv : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(simplekv_init(dir_.path().c_str(), kSimpleKvKey, 16), 0); }
  void TearDown() override { simplekv_deinit(); }
  // A failed assertion in here leaves only this helper, so the calling test goes on with a closed
  // store.
  void reopen() {
    simplekv_deinit();
    ASSERT_EQ(simplekv_init(dir_.path().c_str(), kSimpleKvKey, 16), 0);
  }
  std::string data_file() const { return dir_.file("vexo_user.db"); }
  TmpDir dir_;
};

TEST_F(SimpleKv, KeyLengthsAndArguments) {
  const std::string k32(32, 'k'), k33(33, 'k');
  EXPECT_EQ(simple_kv_put(k32, "v32"), 0);
  EXPECT_EQ(simple_kv_get_or(k32), "v32");
  std::string v;
  EXPECT_EQ(simple_kv_put(k33, "v"), -2);
  EXPECT_EQ(get(k33, &v), -2);
  // The codes belong to each function: a key that is too long is -2 for read and write but -1 for
  // delete.
  EXPECT_EQ(simplekv_delete(k33.c_str()), -1);
  EXPECT_EQ(get("absent", &v), -3);
  EXPECT_EQ(simplekv_write(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), -1);
  EXPECT_EQ(simplekv_write("k", nullptr, 1), -1);
  EXPECT_EQ(simplekv_read("k", nullptr, nullptr), -1);
  EXPECT_EQ(simplekv_free_data(nullptr), -1);
  EXPECT_EQ(simple_kv_put(std::string(1000, 'k'), "v"), -2);
  EXPECT_EQ(simple_kv_put("big", std::string(65520, 'b')), -9);  // its cipher text would pass 65535
  // Padding fills up to the next multiple of 16 and adds a whole block when the length is one
  // already: 65519 becomes 65520, while 65520 would become 65536.
  EXPECT_EQ(simple_kv_put("most", std::string(65519, 'm')), 0);
  EXPECT_EQ(simple_kv_get_or("most").size(), 65519u);

  simplekv_deinit();
  // A closed store also has a code per function, and for a read it is the same -2 as for an
  // overlong key.
  EXPECT_EQ(get("k", &v), -2);
  EXPECT_EQ(simple_kv_put("k", "v"), -3);
  EXPECT_EQ(simplekv_delete("k"), -2);
  EXPECT_EQ(simplekv_format(), -1);
  EXPECT_EQ(simplekv_show_status(), -1);
}

// A value that outgrows its slot moves to a new record; the freed slot serves the next key
// that fits. The Python reader sees the same table.
TEST_F(SimpleKv, GrowthAppendsAndFreedSlotIsReused) {
  ASSERT_EQ(simple_kv_put("a", "small"), 0);                // record 0, slot 84
  ASSERT_EQ(simple_kv_put("a", std::string(100, 'x')), 0);  // 112 bytes: record 1, record 0 freed
  ASSERT_EQ(simple_kv_put("b", "tiny"), 0);                 // back into record 0
  EXPECT_EQ(simple_kv_get_or("a"), std::string(100, 'x'));
  EXPECT_EQ(simple_kv_get_or("b"), "tiny");
  cJSON* doc = py_read(dir_.path());
  ASSERT_NE(doc, nullptr);
  // Still two records after three writes, because the third went into the freed one.
  EXPECT_EQ(json_int(doc, "mag_rec_cnt"), 2);
  const cJSON* recs = cJSON_GetObjectItem(doc, "records");
  const cJSON *r0 = cJSON_GetArrayItem(recs, 0), *r1 = cJSON_GetArrayItem(recs, 1);
  EXPECT_EQ(json_str(r0, "key"), "b");
  // A reused slot keeps its full size: "tiny" needs 16 bytes of cipher text plus 68, which happens
  // to be 84 again.
  EXPECT_EQ(json_int(r0, "size"), 84);
  EXPECT_EQ(json_str(r1, "key"), "a");
  // The new record starts right behind the first slot. Its 112 + 68 = 180 bytes did not fit in 84,
  // which is why "a" had to move.
  EXPECT_EQ(json_int(r1, "start"), 28700 + 84);
  EXPECT_EQ(json_int(r1, "size"), 112 + 68);
  cJSON_Delete(doc);
}

TEST_F(SimpleKv, FuzzyReadWalksMatchesInTableOrder) {
  ASSERT_EQ(simple_kv_put("ddi_1", "one"), 0);
  ASSERT_EQ(simple_kv_put("other", "x"), 0);
  ASSERT_EQ(simple_kv_put("DDI_2", "two"), 0);
  ASSERT_EQ(simple_kv_put("ddi3", "three"), 0);
  const char* want[] = {"one", "two", "three"};
  // Counts matches and not table positions: "other" stands between the first two matches, yet the
  // index goes up by one each time. A caller starts at 0 and passes it back unchanged.
  uint32_t index = 0;
  for (const char* w : want) {
    uint8_t* data = nullptr;
    uint32_t len = 0, before = index;
    ASSERT_EQ(simplekv_fuzz_read("ddi", &index, &data, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), len), w);
    EXPECT_EQ(index, before + 1);
    simplekv_free_data(data);
  }
  uint8_t* data = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(simplekv_fuzz_read("ddi", &index, &data, &len), -3);
  // Running out of matches leaves the index where it was.
  EXPECT_EQ(index, 3u);

  EXPECT_EQ(simplekv_fuzz_delete("DdI"), 0);
  EXPECT_EQ(simple_kv_get_or("ddi_1"), "<missing>");
  EXPECT_EQ(simple_kv_get_or("DDI_2"), "<missing>");
  EXPECT_EQ(simple_kv_get_or("other"), "x");
}

TEST_F(SimpleKv, DeleteOfAbsentKeyChangesNothing) {
  ASSERT_EQ(simple_kv_put("k", "v"), 0);
  Bytes before = read_bytes(data_file());
  EXPECT_EQ(simplekv_delete("nothere"), 0);
  // The whole file is compared, header included, so a delete that finds nothing may not even raise
  // a counter there.
  EXPECT_EQ(read_bytes(data_file()), before);
  EXPECT_EQ(simplekv_delete("k"), 0);
  EXPECT_EQ(simple_kv_get_or("k"), "<missing>");
  reopen();
  EXPECT_EQ(simple_kv_get_or("k"), "<missing>");
}

TEST_F(SimpleKv, TableFullGivesNoSpace) {
  // Each key takes a record of its own, so 512 of them fill the table while the values stay tiny.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(simple_kv_put("key" + std::to_string(i), "v"), 0) << i;
  base_test::LogCapture log;
  ASSERT_EQ(log_set_level(LOG_LEVEL_DEBUG), 0);  // the start-up threshold
  EXPECT_EQ(simple_kv_put("key512", "v"), -100);
  EXPECT_TRUE(log.contains("No Available Space 512 512!!"));
  EXPECT_TRUE(log.contains("mag_rec_cnt:512"));  // and the status that explains it
  EXPECT_EQ(simple_kv_get_or("key511"), "v");
  // A deleted slot makes room again.
  ASSERT_EQ(simplekv_delete("key7"), 0);
  // The key refused above now fits, as the slot of "key7" is free and large enough.
  EXPECT_EQ(simple_kv_put("key512", "w"), 0);
}

TEST_F(SimpleKv, DamagedValueIsAReadErrorNotGarbage) {
  ASSERT_EQ(simple_kv_put("k", "value"), 0);
  Bytes b = read_bytes(data_file());
  // Changed while the store is open: the read still notices, so values are fetched from the file
  // and checked each time, not served from memory.
  b[KV_DATA_HD_SIZE + 3] ^= 0x40;
  write_bytes(data_file(), b);
  std::string v;
  EXPECT_EQ(get("k", &v), -6);
}

// A write on a full disk.
ssize_t kv_pwrite_disk_full(int, const void*, size_t, off_t) {
  // Fails the way pwrite itself does, with -1 and errno set, so the store takes its ordinary error
  // path.
  errno = ENOSPC;
  return -1;
}

// The store's failures reach the console at the start-up threshold (debug); its routine stays
// below it.
TEST_F(SimpleKv, FailuresAreLoggedAtTheStartUpThreshold) {
  // Copies the operations in use, so that only pwrite is replaced and the other calls still reach
  // the real files.
  KV_FILE_OPS_S full = *kv_set_file_ops(nullptr);
  full.pwrite = kv_pwrite_disk_full;
  // Stored before any fault is set, so one case below rewrites an existing record while another
  // needs a new one; the two fail at different writes and log different lines.
  ASSERT_EQ(simple_kv_put("kept", "v"), 0);
  struct {
    const char* what;
    bool disk_full;
    const char *key, *value;
    int want;
    const char* line;  // and "write kv <key> fail!!"
  } cases[] = {
      {"a value the cipher refuses", false, "k", "", -2, "aes128_ecb_encode fail:-2"},
      {"a new value on a full disk", true, "new", "v", -7, "write data fail"},
      {"a rewrite on a full disk", true, "kept", "w", -7, "write header fails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this one.
    base_test::LogCapture log;
    ASSERT_EQ(log_set_level(LOG_LEVEL_DEBUG), 0);
    if (c.disk_full) kv_set_file_ops(&full);
    EXPECT_EQ(simple_kv_put(c.key, c.value), c.want);
    // The real operations return before the checks, so the fault covers just the one write and no
    // pointer to the local table stays behind.
    kv_set_file_ops(nullptr);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_TRUE(log.contains(std::string("write kv ") + c.key + " fail!!"));
  }
  {
    base_test::LogCapture log;
    ASSERT_EQ(log_set_level(LOG_LEVEL_DEBUG), 0);
    Bytes b = read_bytes(data_file());
    // "kept" was the first value written, so its slot opens the value area and this byte belongs
    // to it.
    b[KV_DATA_HD_SIZE + 3] ^= 0x40;
    write_bytes(data_file(), b);
    std::string v;
    EXPECT_EQ(get("kept", &v), -6);
    EXPECT_TRUE(log.contains("data crc32 check fails"));
  }
  base_test::LogCapture log;
  ASSERT_EQ(log_set_level(LOG_LEVEL_DEBUG), 0);
  ASSERT_EQ(simple_kv_put("routine", "v"), 0);
  EXPECT_EQ(simple_kv_get_or("routine"), "v");
  EXPECT_FALSE(log.contains("simple_kv")) << "a line of the store's routine";
}

// After a format the value area still holds the old slots; new values must land where
// their records say, and survive a reopen.
TEST_F(SimpleKv, FormatEmptiesAndLaterWritesSurviveReopen) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(simple_kv_put("old" + std::to_string(i), std::string(40, 'o')), 0);
  ASSERT_EQ(simplekv_format(), 0);
  EXPECT_EQ(simple_kv_get_or("old1"), "<missing>");
  EXPECT_EQ(header_of(data_file()).mag_rec_cnt, 0u);
  ASSERT_EQ(simple_kv_put("new", "fresh"), 0);
  // Reading again after a reopen shows that the table on disk and the place of the value agree.
  reopen();
  EXPECT_EQ(simple_kv_get_or("new"), "fresh");
}

TEST_F(SimpleKv, FactoryRemovesBothFilesAndKeepsTheKey) {
  ASSERT_EQ(simple_kv_put("k", "v"), 0);
  // Without this the check that the backup is gone could pass because there had never been one.
  ASSERT_TRUE(exists(dir_.file("vexo_user.db_bak")));
  EXPECT_EQ(simplekv_factory(), 0);
  EXPECT_FALSE(exists(data_file()));
  EXPECT_FALSE(exists(dir_.file("vexo_user.db_bak")));
  EXPECT_TRUE(exists(dir_.file("vexo_enckey.db")));
  EXPECT_EQ(simple_kv_put("k", "v"), -3);  // the closed file is not used again
  EXPECT_EQ(simplekv_factory(), -1);
}

// Disk full: a value that cannot be written whole is a failure, and the store stays
// readable, in that process and after a reopen. A file-size limit stands in for the full
// disk, set in a child process (see kvs_child_test.cpp) so this one keeps its limits.
TEST_F(SimpleKv, ShortWriteIsReportedAndStoreStaysReadable) {
  ASSERT_EQ(simple_kv_put("keep", "kept value"), 0);
  ASSERT_EQ(simple_kv_put("grow", "g"), 0);
  // Closed first, so the child is the only process working on these files.
  simplekv_deinit();
  pid_t pid = spawn_scenario("disk_full", dir_.path(), 0, {});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_status(pid), 0);
  ASSERT_EQ(simplekv_init(dir_.path().c_str(), kSimpleKvKey, 16), 0);
  // "changed" fits the slot of "kept value", as both take one 16-byte block, so this rewrite needs
  // no larger file and succeeds even at the limit.
  EXPECT_EQ(simple_kv_get_or("keep"), "changed");
  EXPECT_EQ(simple_kv_get_or("grow"), "g");
  EXPECT_EQ(simple_kv_get_or("newkey"), "<missing>");
}

TEST_F(SimpleKv, PythonReaderReadsWhatTheStoreWrites) {
  // The length is given because the text starts with a zero byte, which would otherwise make an
  // empty string.
  std::string binary("\x00\x01\xff\x10", 4);
  ASSERT_EQ(simple_kv_put("bin", binary), 0);
  ASSERT_EQ(simple_kv_put("text", "hello"), 0);
  ASSERT_EQ(simple_kv_put("block", std::string(16, 'b')), 0);
  ASSERT_EQ(simple_kv_put("gone", "x"), 0);
  ASSERT_EQ(simplekv_delete("gone"), 0);
  // 90 bytes need 96 of cipher text, more than the one block in the old slot or in that of "gone",
  // so "text" moves to a new record and leaves a freed one behind.
  ASSERT_EQ(simple_kv_put("text", std::string(90, 't')), 0);
  cJSON* doc = py_read(dir_.path());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(json_int(doc, "version"), 2);
  std::map<std::string, std::string> live;
  const cJSON* r;
  cJSON_ArrayForEach(r, cJSON_GetObjectItem(doc, "records")) {
    // Freed and deleted records are still listed by the reader, so only those marked valid count
    // as content.
    if (json_int(r, "valid") == 1) live[json_str(r, "key")] = json_str(r, "value_hex");
  }
  cJSON_Delete(doc);
  std::map<std::string, std::string> want = {{"bin", to_hex(binary)},
                                             {"text", to_hex(std::string(90, 't'))},
                                             {"block", to_hex(std::string(16, 'b'))}};
  EXPECT_EQ(live, want);
  EXPECT_EQ(mode_of(data_file()), 0600u);
  EXPECT_EQ(mode_of(dir_.file("vexo_user.db_bak")), 0600u);
  EXPECT_EQ(mode_of(dir_.file("vexo_enckey.db")), 0600u);
}

}  // namespace
