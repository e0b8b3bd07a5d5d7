// Key-value store: reads, changed and unchanged writes, and prefix iteration through the
// locked front, on a real file in a temporary folder; and SQLite doing the same reads and
// durable upserts (WAL, synchronous=FULL) in the same folder, as the yardstick. Durable
// writes are timed in real time (the sync is a wait, not CPU); bytes_per_op counts what
// the process handed to write calls.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/kvs/kvs.h"
#include "bench_temp_dir.h"

namespace {

const uint8_t kKey[16] = {'b', 'e', 'n', 'c', 'h', '-', 'k', 'v',
                          's', '-', 'k', 'e', 'y', '-', '0', '1'};

// One store for the whole program, filled with 100 records of each benchmarked size.
// Bytes this process has passed to write calls so far.
uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

// Made by whichever store comes first, the store's or SQLite's, and removed at exit after both.
const std::string& bench_dir() {
  static const bench::TempDir tmp("/tmp/kvs_bench_");
  static const std::string dir = tmp.path() + "/";
  return dir;
}

class Store {
 public:
  Store() {
    dir_ = bench_dir();
    kvs_init(dir_.c_str(), kKey, 16);
    for (int size : {16, 256, 4096})
      for (int i = 0; i < 100; ++i)
        put(name(size, i), std::string(size_t(size), char('a' + i % 26)));
  }
  ~Store() { kvs_deinit(); }
  static std::string name(int size, int i) {
    return "rec" + std::to_string(size) + "_" + std::to_string(i);
  }
  static int put(const std::string& key, const std::string& v) {
    return kvs_write(key.c_str(), reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size()));
  }

 private:
  std::string dir_;
};

Store& store() {
  static Store s;
  return s;
}

void BM_KvsRead(benchmark::State& state) {
  store();
  int size = int(state.range(0)), i = 0;
  for (auto _ : state) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (kvs_read(Store::name(size, i++ % 100).c_str(), &data, &len) != 0)
      state.SkipWithError("read");
    kvs_free_data(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_KvsRead)->Arg(16)->Arg(256)->Arg(4096);

// A changed value of the same size: encrypted, written in place, header synced to disk.
void BM_KvsWriteChanged(benchmark::State& state) {
  store();
  int size = int(state.range(0));
  uint32_t n = 0;
  std::string v(size_t(size), 'x');
  uint64_t before = written_bytes();
  for (auto _ : state) {
    v[0] = char('A' + n % 26);
    v[1] = char('A' + (n / 26) % 26);
    ++n;
    if (Store::put(Store::name(size, 0), v) != 0) state.SkipWithError("write");
  }
  state.counters["bytes_per_op"] = double(written_bytes() - before) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_KvsWriteChanged)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();

// The same bytes again: read back, compared, not written.
void BM_KvsWriteUnchanged(benchmark::State& state) {
  store();
  int size = int(state.range(0));
  std::string v(size_t(size), 'q');
  Store::put(Store::name(size, 1), v);
  for (auto _ : state)
    if (Store::put(Store::name(size, 1), v) != 0) state.SkipWithError("write");
}
BENCHMARK(BM_KvsWriteUnchanged)->Arg(16)->Arg(4096);

// One prefix walk over the 100 small records.
void BM_KvsFuzzyIterate(benchmark::State& state) {
  store();
  for (auto _ : state) {
    uint32_t index = 0, len = 0;
    uint8_t* data = nullptr;
    while (kvs_fuzz_read("rec16_", &index, &data, &len) == 0) kvs_free_data(data);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_KvsFuzzyIterate);

// The same records in a SQLite table, with a write-ahead log synced at every commit.
class Sqlite {
 public:
  Sqlite() {
    std::string path = bench_dir() + "bench.sqlite";
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v BLOB NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(
        db_, "INSERT INTO kv(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", -1,
        &upsert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k = ?1", -1, &select_, nullptr);
    for (int size : {16, 256, 4096})
      for (int i = 0; i < 100; ++i)
        put(Store::name(size, i), std::string(size_t(size), char('a' + i % 26)));
  }
  ~Sqlite() {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  int put(const std::string& key, const std::string& v) {
    sqlite3_bind_text(upsert_, 1, key.data(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(upsert_, 2, v.data(), int(v.size()), SQLITE_STATIC);
    int rc = sqlite3_step(upsert_);
    sqlite3_reset(upsert_);
    return rc == SQLITE_DONE ? 0 : -1;
  }
  // A copy of the value in a new block, as the store hands out.
  int get(const std::string& key, uint8_t** data, uint32_t* len) {
    sqlite3_bind_text(select_, 1, key.data(), int(key.size()), SQLITE_STATIC);
    int ret = -1;
    if (sqlite3_step(select_) == SQLITE_ROW) {
      *len = uint32_t(sqlite3_column_bytes(select_, 0));
      *data = static_cast<uint8_t*>(malloc(*len ? *len : 1));
      std::memcpy(*data, sqlite3_column_blob(select_, 0), *len);
      ret = 0;
    }
    sqlite3_reset(select_);
    return ret;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

Sqlite& sqlite() {
  static Sqlite s;
  return s;
}

void BM_SqliteRead(benchmark::State& state) {
  sqlite();
  int size = int(state.range(0)), i = 0;
  for (auto _ : state) {
    uint8_t* data = nullptr;
    uint32_t len = 0;
    if (sqlite().get(Store::name(size, i++ % 100), &data, &len) != 0) state.SkipWithError("read");
    free(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_SqliteRead)->Arg(16)->Arg(256)->Arg(4096);

void BM_SqliteUpsertChanged(benchmark::State& state) {
  sqlite();
  int size = int(state.range(0));
  uint32_t n = 0;
  std::string v(size_t(size), 'x');
  uint64_t before = written_bytes();
  for (auto _ : state) {
    v[0] = char('A' + n % 26);
    v[1] = char('A' + (n / 26) % 26);
    ++n;
    if (sqlite().put(Store::name(size, 0), v) != 0) state.SkipWithError("write");
  }
  state.counters["bytes_per_op"] = double(written_bytes() - before) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_SqliteUpsertChanged)->Arg(16)->Arg(256)->Arg(4096)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
