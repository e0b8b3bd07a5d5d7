// Opening the store: paths, the store key, damaged files, the backup, older file versions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/kvs/kv_codec.h"
#include "base/kvs/simple_kv.h"
#include "kvs_test_util.h"

namespace {

using namespace kvs_test;

// Prepares store folders in different states and checks what opening them yields. A folder is
// filled by the store itself, by py_write from the JSON text that spec builds, or by writing raw
// bytes; then simplekv_init opens it and the values are read back. The open store is process-wide,
// so a test closes it before changing the files beneath it, and TearDown closes whatever is left
// open. Two different keys are used, so that a value read back proves which one the store took.
const uint8_t kCallerKey[16] = {'c', 'a', 'l', 'l', 'e', 'r', '-', 'k',
                                'e', 'y', '-', '0', '1', '2', '3', '4'};
// The same 16 bytes as kCallerKey in hex, 'c' being 63 and 'a' 61; the two must change together.
const char* kCallerKeyHex = "63616c6c65722d6b65792d3031323334";
const char* kFileKeyHex = "000102030405060708090a0b0c0d0e0f";

// With valid left out a record is live; 0 makes it a deleted slot that still stands in the table.
struct Rec {
  std::string key, value;
  int valid = 1;
};

// The value travels as hex and may hold any byte, but the key is pasted in unescaped, so it must
// contain no quote or backslash. A record {"a", "beta"} becomes
// {"key":"a","value_hex":"62657461","valid":1}.
std::string spec(int version, const char* key_hex, bool keyfile, const std::vector<Rec>& recs) {
  std::string s = "{\"version\":" + std::to_string(version) + ",\"key_hex\":\"" + key_hex +
                  "\",\"keyfile\":" + (keyfile ? "true" : "false") + ",\"records\":[";
  for (size_t i = 0; i < recs.size(); ++i) {
    s += (i ? "," : "") + std::string("{\"key\":\"") + recs[i].key + "\",\"value_hex\":\"" +
         to_hex(recs[i].value) + "\",\"valid\":" + std::to_string(recs[i].valid) + "}";
  }
  return s + "]}";
}

// A failure comes back as its code in angle brackets, such as "<-3>" for an absent key, so one
// comparison covers both value and error. The store's buffer is copied and then handed back, which
// is done only after a successful read.
std::string simple_kv_open_get_or(const std::string& key) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int ret = simplekv_read(key.c_str(), &data, &len);
  if (ret != 0) return "<" + std::to_string(ret) + ">";
  std::string v(reinterpret_cast<char*>(data), len);
  simplekv_free_data(data);
  return v;
}

class SimpleKvOpen : public ::testing::Test {
 protected:
  void TearDown() override { simplekv_deinit(); }
  int open_store() { return simplekv_init(dir_.path().c_str(), kCallerKey, 16); }
  std::string data() const { return dir_.file("vexo_user.db"); }
  std::string bak() const { return dir_.file("vexo_user.db_bak"); }
  std::string keyfile() const { return dir_.file("vexo_enckey.db"); }
  TmpDir dir_;
};

TEST_F(SimpleKvOpen, ArgumentsAndPathLength) {
  EXPECT_EQ(simplekv_init(dir_.path().c_str(), nullptr, 16), -8);
  EXPECT_EQ(simplekv_init(dir_.path().c_str(), kCallerKey, 15), -8);
  EXPECT_EQ(simplekv_init(nullptr, kCallerKey, 16), -1);
  // 112 characters is the longest directory whose backup path still fits 128.
  std::string base = dir_.path();
  // The subtraction is unsigned, so the temporary path must be shorter than 112. The backup's name
  // has 16 characters: 112 + 16 is 128, while 113 + 16 is one too many.
  std::string p112 = base + std::string(112 - base.size() - 1, 'd') + "/";
  std::string p113 = base + std::string(113 - base.size() - 1, 'd') + "/";
  ASSERT_EQ(p112.size(), 112u);
  // This folder was never made, yet the answer is -1 and not the -3 of a missing folder, so the
  // length is checked first.
  EXPECT_EQ(simplekv_init(p113.c_str(), kCallerKey, 16), -1);
  mkdir(p112.c_str(), 0700);
  EXPECT_EQ(simplekv_init(p112.c_str(), kCallerKey, 16), 0);
  EXPECT_EQ(simplekv_init(p112.c_str(), kCallerKey, 16), 0);  // already open
  EXPECT_EQ(simplekv_deinit(), 0);
  EXPECT_EQ(simplekv_deinit(), 0);
  EXPECT_EQ(simplekv_init("/nonexistent_dir_for_kvs/", kCallerKey, 16), -3);
}

TEST_F(SimpleKvOpen, FreshFolderGetsRandomKeyAndEmptyV2File) {
  ASSERT_EQ(open_store(), 0);
  Bytes key = read_bytes(keyfile());
  ASSERT_EQ(key.size(), 16u);
  EXPECT_NE(to_hex(std::string(key.begin(), key.end())), kCallerKeyHex);
  EXPECT_EQ(mode_of(keyfile()), 0600u);
  // An empty store is exactly its header and table, with no value area yet.
  EXPECT_EQ(read_bytes(data()).size(), size_t(KV_DATA_HD_SIZE));
  DATA_HD_S hd = header_of(data());
  EXPECT_EQ(hd.version, 2u);
  EXPECT_EQ(hd.mag_rec_cnt, 0u);
  EXPECT_EQ(hd.wr_count, 0u);
  EXPECT_FALSE(exists(bak()));
  ASSERT_EQ(simplekv_write("k", reinterpret_cast<const uint8_t*>("v"), 1), 0);
  EXPECT_EQ(header_of(bak()).mag_rec_cnt, 0u);  // the state before the first change
  simplekv_deinit();
  // The random key is known only from the key file, so reading "k" after this shows that the file
  // was written and is used.
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("k"), "v");
}

TEST_F(SimpleKvOpen, DataWithoutKeyFileTakesTheCallerKey) {
  ASSERT_EQ(py_write(dir_.path(), spec(2, kCallerKeyHex, false, {{"a", "alpha"}})), 0);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "alpha");
  // The key file holds the caller's key, pairs and halves exchanged.
  Bytes want = {'y', 'e', '0', '-', '2', '1', '4', '3', 'a', 'c', 'l', 'l', 'r', 'e', 'k', '-'};
  // Worked through: "caller-key-01234" with its halves exchanged is "ey-01234caller-k", and
  // swapping each pair then gives "ye0-2143acllrek-".
  EXPECT_EQ(read_bytes(keyfile()), want);
  EXPECT_EQ(mode_of(keyfile()), 0600u);
}

// The key file wins over the caller's key, also when only the backup survived: the values
// were written with it.
TEST_F(SimpleKvOpen, BackupOnlyWithKeyFileReadsBack) {
  ASSERT_EQ(py_write(dir_.path(), spec(2, kFileKeyHex, true, {{"a", "alpha"}, {"b", "beta"}})), 0);
  // Leaves the folder without a data file, so the backup is the only place the values can come
  // from.
  ASSERT_EQ(rename(data().c_str(), bak().c_str()), 0);
  Bytes key_before = read_bytes(keyfile());
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "alpha");
  EXPECT_EQ(simple_kv_open_get_or("b"), "beta");
  EXPECT_EQ(read_bytes(keyfile()), key_before);
  EXPECT_EQ(read_bytes(data()), read_bytes(bak()));
  EXPECT_EQ(mode_of(keyfile()), 0600u);  // tightened, though written by someone else
  EXPECT_EQ(mode_of(data()), 0600u);
}

TEST_F(SimpleKvOpen, UnreadableKeyFileWithDataFailsRatherThanChangingKey) {
  ASSERT_EQ(py_write(dir_.path(), spec(2, kFileKeyHex, true, {{"a", "alpha"}})), 0);
  write_bytes(keyfile(), Bytes(5, 1));
  // Five bytes are no key. Making a new one would leave the stored values unreadable for good, so
  // the open fails and the key file stays as it was.
  EXPECT_EQ(open_store(), -3);
  EXPECT_EQ(read_bytes(keyfile()), Bytes(5, 1));
}

// A wrong key shows as a read error, never as a value.
TEST_F(SimpleKvOpen, WrongKeyIsAReadError) {
  ASSERT_EQ(py_write(dir_.path(), spec(2, kFileKeyHex, false, {{"a", "alpha"}})), 0);
  ASSERT_EQ(open_store(), 0);  // no key file: the caller's (wrong) key is taken
  // Not the -6 of a failed checksum: the stored bytes are intact, and only turning them back into
  // the value goes wrong.
  EXPECT_EQ(simple_kv_open_get_or("a"), "<-10>");
}

// damage_name uses these positions as indexes, so a new kind needs its name at the same place
// there and an entry in the list of parameters.
enum class Damage { kZeros, kTruncated, kRandom, kHeaderCrc, kValueCrc, kHugeCount, kEmpty };

Bytes damage(Bytes good, Damage d) {
  // Seeded by the kind of damage, so the random bytes are the same on every run and a failure can
  // be repeated.
  std::mt19937 rng(unsigned(d) + 1);
  switch (d) {
    case Damage::kZeros:
      return Bytes(good.size(), 0);
    case Damage::kTruncated:
      // 100 bytes end inside the header and table, long before the first value.
      good.resize(100);
      return good;
    case Damage::kRandom:
      for (auto& b : good) b = uint8_t(rng());
      return good;
    case Damage::kHeaderCrc:
      good[0] ^= 1;
      return good;
    case Damage::kValueCrc:
      // Header and table stay intact here, so the damage is noticed only because opening checks
      // the values as well.
      good[KV_DATA_HD_SIZE + 1] ^= 1;
      return good;
    case Damage::kHugeCount:
      // A table larger than the in-memory copy, with a count to match.
      good[20] = 0xFF;
      good[21] = 0xFF;
      good[24] = 0xFF;
      good[25] = 0x7F;
      return good;
    case Damage::kEmpty:
      return {};
  }
  return good;
}

// The test framework accepts only letters, digits and underscores in these names, hence the plain
// words.
std::string damage_name(const ::testing::TestParamInfo<Damage>& info) {
  static const char* names[] = {"Zeros",    "Truncated", "Random", "HeaderCrc",
                                "ValueCrc", "HugeCount", "Empty"};
  return names[int(info.param)];
}

class DamagedDataFile : public SimpleKvOpen, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedDataFile, OpensFromTheBackupOrEmpty) {
  ASSERT_EQ(py_write(dir_.path(), spec(2, kFileKeyHex, true, {{"a", "alpha"}})), 0);
  Bytes good = read_bytes(data());
  // With a good backup: its content comes back.
  write_bytes(bak(), good);
  write_bytes(data(), damage(good, GetParam()));
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "alpha");
  simplekv_deinit();
  // Without a backup: an empty store of the current version.
  std::remove(bak().c_str());
  // The damage is made afresh from the saved image, so this half meets the same bytes whatever the
  // first open left in the file.
  write_bytes(data(), damage(good, GetParam()));
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "<-3>");
  EXPECT_EQ(header_of(data()).version, 2u);
  EXPECT_EQ(header_of(data()).mag_rec_cnt, 0u);
  ASSERT_EQ(simplekv_write("b", reinterpret_cast<const uint8_t*>("beta"), 4), 0);
  EXPECT_EQ(simple_kv_open_get_or("b"), "beta");
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedDataFile,
                         ::testing::Values(Damage::kZeros, Damage::kTruncated, Damage::kRandom,
                                           Damage::kHeaderCrc, Damage::kValueCrc,
                                           Damage::kHugeCount, Damage::kEmpty),
                         damage_name);

TEST_F(SimpleKvOpen, BothFilesDamagedGiveAnEmptyStore) {
  // 30000 bytes are more than a full header and table, so the file is refused for its content and
  // not for its length.
  write_bytes(data(), Bytes(30000, 0));
  write_bytes(bak(), Bytes(200, 0x55));
  write_bytes(keyfile(), Bytes(16, 7));
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(header_of(data()).version, 2u);
  EXPECT_EQ(header_of(data()).mag_rec_cnt, 0u);
}

// A table whose slot lies far past the data file's end (here a deleted one) is damage: the
// store opens from its backup, and no write lands out there, which grew the file (and then
// every backup copy) by the slot's offset.
TEST_F(SimpleKvOpen, ASlotFarPastTheFileEndIsDamageNotWhereTheNextValueGoes) {
  ASSERT_EQ(open_store(), 0);
  const std::string big(40, 'd');
  ASSERT_EQ(simplekv_write("a", reinterpret_cast<const uint8_t*>("alpha"), 5), 0);
  ASSERT_EQ(simplekv_write("dead", reinterpret_cast<const uint8_t*>(big.data()), 40), 0);
  // The backup holds the store as it was before a session's first change. In the first session
  // that was the empty store; closing and reopening here gives a backup that contains "a".
  simplekv_deinit();
  ASSERT_EQ(open_store(), 0);  // the backup: the store as this session found it
  ASSERT_EQ(simplekv_delete("dead"), 0);
  simplekv_deinit();
  ASSERT_EQ(header_of(bak()).mag_rec_cnt, 2u);
  Bytes image = read_bytes(data());
  // A deleted record keeps its place in the table, so the count is still 2 and index 1 is "dead".
  ASSERT_EQ(kv_get_hd(image.data()).mag_rec_cnt, 2u);
  MAG_REC_S r = kv_get_rec(image.data(), 1);
  r.start = 0x40000000;
  kv_put_rec(image.data(), 1, r);
  // Seals the header again after the edit, so the slot's position is the only thing wrong with the
  // file.
  kv_seal_hd(image.data());
  write_bytes(data(), image);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "alpha");
  // 40 bytes would fit the slot "dead" gave up, so a store that accepted this table would write
  // the value at 0x40000000, one gigabyte into the file.
  EXPECT_EQ(simplekv_write("c", reinterpret_cast<const uint8_t*>(big.data()), 40), 0);
  EXPECT_EQ(simple_kv_open_get_or("c"), big);
  EXPECT_LT(read_bytes(data()).size(), size_t(1) << 20);
}

TEST_F(SimpleKvOpen, Version1IsUpgradedAndDeletedSlotsErased) {
  ASSERT_EQ(py_write(dir_.path(),
                     spec(1, kFileKeyHex, true,
                          {{"a", "alpha"}, {"dead", "secret!", 0}, {"b", std::string(40, 'b')}})),
            0);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "alpha");
  EXPECT_EQ(simple_kv_open_get_or("b"), std::string(40, 'b'));
  EXPECT_EQ(simple_kv_open_get_or("dead"), "<-3>");
  cJSON* doc = py_read(dir_.path());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(json_int(doc, "version"), 2);
  const cJSON* dead = cJSON_GetArrayItem(cJSON_GetObjectItem(doc, "records"), 1);
  int start = json_int(dead, "start"), size = json_int(dead, "size");
  // dead points into doc, so start and size are taken out before the document is deleted.
  cJSON_Delete(doc);
  Bytes file = read_bytes(data());
  ASSERT_GE(file.size(), size_t(start + size));
  // The slot is overwritten with 0x58 over its full size, not just over the length of the old
  // value.
  EXPECT_EQ(Bytes(file.begin() + start, file.begin() + start + size), Bytes(size_t(size), 0x58));
}

TEST_F(SimpleKvOpen, Version0IsUpgradedWithShiftedStarts) {
  ASSERT_EQ(py_write(dir_.path(), spec(0, kFileKeyHex, true, {{"a", "alpha"}, {"b", "beta"}})), 0);
  // The old layout has a 2048-byte header, and each of these short values takes a slot of 72.
  ASSERT_EQ(read_bytes(data()).size(), 2048u + 2 * 72);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(simple_kv_open_get_or("a"), "alpha");
  EXPECT_EQ(simple_kv_open_get_or("b"), "beta");
  cJSON* doc = py_read(dir_.path());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(json_int(doc, "version"), 2);
  EXPECT_EQ(json_int(doc, "data_hd_size"), 28700);
  // The larger header moves the values back by 28700 - 2048 = 26652 bytes, so the first one goes
  // from 2048 to 28700 and its record has to follow.
  EXPECT_EQ(json_int(cJSON_GetArrayItem(cJSON_GetObjectItem(doc, "records"), 0), "start"), 28700);
  cJSON_Delete(doc);
}

TEST_F(SimpleKvOpen, ZeroFilledOldLookingFileIsDamageNotVersion0) {
  // Version 0 and data_hd_size 2048 but no magic: a torn file, not an old store.
  Bytes b(4096, 0);
  b[12] = 0x00;
  b[13] = 0x08;  // 2048
  write_bytes(data(), b);
  write_bytes(keyfile(), Bytes(16, 7));
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(header_of(data()).version, 2u);
}

}  // namespace
