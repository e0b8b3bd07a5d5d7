// Power cuts and failing disks, on a disk in memory (kvs_mem_disk.h). A workload opens an
// older (version 1) store, which is upgraded, then writes, deletes, formats, backs up and
// reopens. Cut anywhere, the store opens and every key holds what its last acknowledged
// change left (or what the change in flight made of it), never an older value or garbage.
// With one call failing instead, every change's result tells the truth: 0 and the new value,
// or an error and the previous one, now and after a restart.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/kvs/simple_kv.h"
#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "kvs_crash_model.h"
#include "kvs_mem_disk.h"
#include "kvs_test_util.h"
#include "platform/device_root.h"

namespace {

using namespace kvs_test;
using KeyState = std::optional<uint32_t>;  // absent, or the value of one write by its seq

constexpr int kKeys = 6;
const char* kDir = "/kvs_power_cut/";
const uint8_t* kStoreKey = crash_model::kStoreKey;

std::string key_name(int key) {
  return "pc_key_" + std::to_string(key);
}
uint32_t value_len(uint32_t seq) {
  // Mostly small; now and then large enough to take the journal past its checkpoint.
  return seq % 11 == 0 ? 3000 + seq * 37 % 9000 : seq * 7 % 260;
}
// Made once each: the tests compare every key after every step, and building the values
// byte by byte took over a quarter of their time.
const std::string& value_of(int key, uint32_t seq) {
  static std::map<std::pair<int, uint32_t>, std::string> made;
  auto [it, fresh] = made.try_emplace({key, seq});
  if (fresh) it->second = crash_model::make_value(key, seq, value_len(seq));
  return it->second;
}

struct Step {
  // kLaterWrite: a minute later, so the store is backed up first. The clock moves only
  // there, 61 s at a time, and the change stops the backup timer: it never fires on its
  // own thread in the middle of a counted run.
  enum Kind { kOpen, kWrite, kLaterWrite, kDelete, kFormat, kReopen } kind;
  int key = 0;
  uint32_t seq = 0;
};

std::vector<Step> workload(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Step> w{{Step::kOpen}};
  for (uint32_t i = 1; i <= 40; ++i) {
    int r = int(rng() % 100), key = int(rng() % kKeys);
    if (r < 60) {
      w.push_back({Step::kWrite, key, seed * 1000 + i});
    } else if (r < 75) {
      w.push_back({Step::kDelete, key});
    } else if (r < 77) {
      w.push_back({Step::kFormat});
    } else if (r < 90) {
      w.push_back({Step::kLaterWrite, key, seed * 1000 + i});
    } else {
      w.push_back({Step::kReopen});
    }
  }
  return w;
}

// The version-1 store every run starts from: three keys written by the independent tool,
// and a deleted record.
struct Initial {
  std::vector<uint8_t> data, key;
  KeyState state[kKeys];
};

const Initial& initial() {
  static Initial init = [] {
    Initial in;
    TmpDir dir;
    std::string spec = "{\"version\":1,\"key_hex\":\"" +
                       to_hex(std::string(reinterpret_cast<const char*>(kStoreKey), 16)) +
                       "\",\"records\":[";
    for (int k = 0; k < 3; ++k) {
      spec +=
          "{\"key\":\"" + key_name(k) + "\",\"value_hex\":\"" + to_hex(value_of(k, 7 + k)) + "\"},";
      in.state[k] = 7 + k;
    }
    spec += "{\"key\":\"pc_dead\",\"value_hex\":\"6465616410\",\"valid\":0}]}";
    EXPECT_EQ(py_write(dir.path(), spec), 0);
    in.data = read_bytes(dir.file("vexo_user.db"));
    in.key = read_bytes(dir.file("vexo_enckey.db"));
    return in;
  }();
  return init;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // One thread drives the store here; the address-sanitizer build runs these.
    GTEST_SKIP() << "power cuts are checked in the address-sanitizer build";
#endif
    gw::base::time_reset();
    path_ = plat::device_path(kDir);
    initial();
    disk_.install();
    fresh();
  }
  // The disk holds the version-1 store again, and nothing else.
  void fresh() {
    simplekv_deinit();
    disk_.reset();
    disk_.put(path_ + "vexo_user.db", initial().data);
    disk_.put(path_ + "vexo_enckey.db", initial().key);
    for (int k = 0; k < kKeys; ++k) acked_[k] = initial().state[k];
  }
  // Calls a workload makes when nothing goes wrong.
  long count_calls(uint32_t seed) {
    fresh();
    for (const Step& s : workload(seed)) EXPECT_EQ(run(s), 0);
    long n = disk_.calls;
    fresh();
    return n;
  }
  void TearDown() override {
    simplekv_deinit();
    gw::base::time_reset();
  }

  int open() {
    return simplekv_init(kDir, kStoreKey, 16);
  }

  // Runs one step; its result.
  int run(const Step& s) {
    switch (s.kind) {
      case Step::kOpen:
        return open();
      case Step::kLaterWrite:
        clock_->advance(61'000);
        [[fallthrough]];
      case Step::kWrite: {
        const std::string& v = value_of(s.key, s.seq);
        return simplekv_write(key_name(s.key).c_str(), reinterpret_cast<const uint8_t*>(v.data()),
                              uint32_t(v.size()));
      }
      case Step::kDelete:
        return simplekv_delete(key_name(s.key).c_str());
      case Step::kFormat:
        return simplekv_format();
      case Step::kReopen:
        simplekv_deinit();
        return open();
    }
    return -1;
  }

  // What each key holds once the step succeeded.
  void done(const Step& s, KeyState* st) {
    if (s.kind == Step::kWrite || s.kind == Step::kLaterWrite) st[s.key] = s.seq;
    if (s.kind == Step::kDelete) st[s.key] = std::nullopt;
    if (s.kind == Step::kFormat)
      for (int k = 0; k < kKeys; ++k) st[k] = std::nullopt;
  }

  // What the store holds now; a read error or a value never written fails the test.
  void read_all(KeyState* seen) {
    bool counting = disk_.counting;
    disk_.counting = false;
    for (int k = 0; k < kKeys; ++k) {
      uint8_t* data = nullptr;
      uint32_t len = 0;
      int ret = simplekv_read(key_name(k).c_str(), &data, &len);
      seen[k] = std::nullopt;
      if (ret == -3) continue;
      ASSERT_EQ(ret, 0) << key_name(k) << ": read error";
      std::string v(reinterpret_cast<char*>(data), len);
      simplekv_free_data(data);
      uint32_t seq = 0;
      int key = -1;
      ASSERT_EQ(std::sscanf(v.c_str(), "k%d#%u#", &key, &seq), 2) << "garbage: " << v;
      ASSERT_EQ(key, k) << "garbage: " << v;
      ASSERT_EQ(v, value_of(k, seq)) << "torn or garbage value";
      seen[k] = seq;
    }
    disk_.counting = counting;
  }

  void expect_state(const KeyState* want, const std::string& where) {
    KeyState seen[kKeys];
    ASSERT_NO_FATAL_FAILURE(read_all(seen));
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(seen[k], want[k]) << where << ", " << key_name(k);
  }

  gw::base::ScopedManualClock clock_{1'000'000};
  MemDisk disk_;
  std::string path_;
  KeyState acked_[kKeys];
};

TEST_F(PowerCut, EveryAcknowledgedChangeSurvivesACutAnywhere) {
  // Each case is one workload cut at one call; a long run sets KVS_POWER_CUTS.
  const char* env = std::getenv("KVS_POWER_CUTS");
  const int cuts = env ? std::atoi(env) : 2000;
  std::mt19937 rng(4242);
  long acked_changes = 0, points = 0;
  std::vector<long> calls(8);
  for (uint32_t seed = 0; seed < calls.size(); ++seed) calls[seed] = count_calls(seed + 1);
  for (int c = 0; c < cuts; ++c) {
    uint32_t seed = uint32_t(rng() % calls.size()) + 1;
    long cut_at = long(rng() % uint64_t(calls[seed - 1])) + 1;
    std::vector<Step> w = workload(seed);
    fresh();
    disk_.cut_at = cut_at;
    disk_.seed = uint32_t(rng());
    KeyState if_done[kKeys];
    bool in_flight = false;
    for (const Step& s : w) {
      std::copy(acked_, acked_ + kKeys, if_done);
      done(s, if_done);
      int ret = run(s);
      if (disk_.cut()) {
        in_flight = true;
        break;
      }
      ASSERT_EQ(ret, 0) << "seed " << seed << " step " << int(s.kind) << " before the cut";
      std::copy(if_done, if_done + kKeys, acked_);
      acked_changes += s.kind != Step::kOpen && s.kind != Step::kReopen;
    }
    simplekv_deinit();
    disk_.power_cut();
    ++points;
    ASSERT_EQ(open(), 0) << "seed " << seed << " cut at " << cut_at;
    KeyState seen[kKeys];
    ASSERT_NO_FATAL_FAILURE(read_all(seen));
    bool all_old = true, all_new = true;
    for (int k = 0; k < kKeys; ++k) {
      all_old = all_old && seen[k] == acked_[k];
      all_new = all_new && seen[k] == if_done[k];
    }
    // One change at a time is in flight: the store shows it whole or not at all.
    ASSERT_TRUE(all_old || (in_flight && all_new))
        << "seed " << seed << " cut at " << cut_at << " of " << calls[seed - 1];
    simplekv_deinit();
  }
  std::printf("power cuts: %ld cut points, %ld acknowledged changes before them, none lost\n",
              points, acked_changes);
}

// One call fails (disk full or an I/O error) at every point of a workload in turn.
TEST_F(PowerCut, AFailedCallNeverLiesAboutTheResult) {
  for (uint32_t seed : {5u}) {
    long total = count_calls(seed);
    std::vector<Step> w = workload(seed);
    for (long fail_at = 1; fail_at <= total; ++fail_at) {
      fresh();
      disk_.fail_at = fail_at;
      disk_.seed = uint32_t(fail_at);
      std::string where = "seed " + std::to_string(seed) + " call " + std::to_string(fail_at);
      // The steps up to the failed call and two more after it.
      size_t last = w.size();
      for (size_t i = 0; i < w.size() && i <= last + 2; ++i) {
        int ret = run(w[i]);
        if (last == w.size() && disk_.calls >= fail_at) last = i;
        if (ret != 0 && (w[i].kind == Step::kOpen || w[i].kind == Step::kReopen)) {
          ASSERT_EQ(open(), 0) << where;  // the disk answers again
        } else if (ret == 0) {
          done(w[i], acked_);
        }
        ASSERT_NO_FATAL_FAILURE(expect_state(acked_, where + " step " + std::to_string(i)));
      }
      // A restart without a cut: the same values.
      simplekv_deinit();
      ASSERT_EQ(open(), 0) << where;
      ASSERT_NO_FATAL_FAILURE(expect_state(acked_, where + " after a restart"));
      simplekv_deinit();
    }
    std::printf("failed calls: %ld of seed %u, each told the truth\n", total, seed);
  }
}

// A store left by a workload is read the same by the independent reader.
TEST_F(PowerCut, IndependentReaderReadsTheJournalledStore) {
  std::vector<Step> w = workload(2);
  for (const Step& s : w) {
    ASSERT_EQ(run(s), 0);
    done(s, acked_);
  }
  // Killed, not closed: the journal still holds the latest changes.
  TmpDir dir;
  for (const char* name : {"vexo_user.db", "vexo_user.db_jnl", "vexo_enckey.db"})
    write_bytes(dir.file(name), disk_.file(path_ + name));
  cJSON* doc = py_read(dir.path());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(json_int(doc, "version"), 2);
  const cJSON* r;
  KeyState seen[kKeys];
  cJSON_ArrayForEach(r, cJSON_GetObjectItem(doc, "records")) {
    if (json_int(r, "valid") != 1) continue;
    for (int k = 0; k < kKeys; ++k) {
      if (json_str(r, "key") != key_name(k)) continue;
      std::string hex = json_str(r, "value_hex"), v;
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      uint32_t seq = 0;
      int key = -1;
      ASSERT_EQ(std::sscanf(v.c_str(), "k%d#%u#", &key, &seq), 2);
      seen[k] = seq;
    }
  }
  cJSON_Delete(doc);
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(seen[k], acked_[k]) << key_name(k);
}

}  // namespace
