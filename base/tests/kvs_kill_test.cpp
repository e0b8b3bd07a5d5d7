// Kills: a writer process that writes, deletes and backs up is killed at random moments;
// the store must always open and hold, for every key, what its last acknowledged change left
// there (or what the change in flight at the kill made of it), never an older value, garbage
// or a read error.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "base/kvs/simple_kv.h"
#include "kvs_crash_model.h"
#include "kvs_test_util.h"

namespace {

using namespace kvs_test;

// What a key holds: nothing, or the value of one write (by its sequence number).
using KeyState = std::optional<uint32_t>;

struct KeyModel {
  std::map<uint32_t, uint32_t> attempted;  // write seq -> filler length
  KeyState acked;                          // after the last acknowledged change
  bool in_flight = false;                  // a change reported begun, not finished
  KeyState if_done;                        // what that change leaves
};

int count_acks(const std::string& reports) {
  int n = 0;
  for (char c : reports) n += c == 'K';
  return n;
}

// Polls the writer's report file until it holds `acks` acknowledgements or time runs out.
void wait_for_acks(const std::string& path, int acks, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; ++waited) {
    Bytes raw = read_bytes(path);
    if (count_acks(std::string(raw.begin(), raw.end())) >= acks) return;
    usleep(1000);
  }
}

// One line from the fork server, or "" after 20 s.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0 || read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

// Reports, one a line: "A key seq len" a write begins, "X key seq" a delete begins,
// "K key seq" it was acknowledged, "F key seq" it failed.
void apply_reports(const std::string& text, std::map<int, KeyModel>& model) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    char tag = 0;
    int key = -1;
    uint32_t seq = 0, len = 0;
    f >> tag >> key >> seq;
    if (!f || key < 0) continue;  // a line cut by the kill
    KeyModel& km = model[key];
    if (tag == 'A' && (f >> len)) {
      km.attempted[seq] = len;
      km.in_flight = true;
      km.if_done = seq;
    } else if (tag == 'X') {
      km.in_flight = true;
      km.if_done = std::nullopt;
    } else if (tag == 'K' && km.in_flight) {
      km.acked = km.if_done;
      km.in_flight = false;
    } else if (tag == 'F') {
      km.in_flight = false;
    }
  }
}

std::string show(const KeyState& st) {
  return st ? "seq " + std::to_string(*st) : "absent";
}

TEST(KvsKill, AcknowledgedChangesSurviveKillsAtRandomMoments) {
#if defined(__SANITIZE_THREAD__)
  // Writer and checker each run on one thread; the address-sanitizer build runs this.
  GTEST_SKIP() << "crash consistency is checked in the address-sanitizer build";
#endif
  // A long run sets KVS_KILL_ROUNDS=1000.
  const char* env = std::getenv("KVS_KILL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 150;
  // A process kill leaves the page cache in place, so the files may live in memory.
  TmpDir dir("/dev/shm");
  std::mt19937 rng(20261212);
  std::map<int, KeyModel> model;
  int total_acks = 0, lost = 0;
  const std::string store = dir.path() + "store/";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  int cmd[2], reply[2];
  ASSERT_EQ(pipe2(cmd, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(reply, O_CLOEXEC), 0);
  pid_t server = spawn_scenario("fork_server", dir.path(), 0, {cmd[0], reply[1]});
  ASSERT_GT(server, 0);
  close(cmd[0]);
  close(reply[1]);
  auto ask = [&](const std::string& line) {
    std::string l = line + "\n";
    if (write(cmd[1], l.data(), l.size()) != ssize_t(l.size())) return std::string();
    return read_line(reply[0]);
  };
  for (int round = 1; round <= rounds; ++round) {
    pid_t pid = std::atoi(ask(std::to_string(round)).c_str());
    ASSERT_GT(pid, 0) << "round " << round;
    const std::string report_file = dir.path() + "reports_" + std::to_string(round);
    wait_for_acks(report_file, int(rng() % 12), 20000);
    usleep(useconds_t(rng() % 3000));
    kill(pid, SIGKILL);
    ASSERT_EQ(ask("reap"), "done");
    Bytes raw = read_bytes(report_file);
    std::string reports(raw.begin(), raw.end());
    std::remove(report_file.c_str());
    ASSERT_EQ(reports.rfind("E ", 0), std::string::npos) << "writer could not open: " << reports;
    ASSERT_EQ(reports.find("\nF "), std::string::npos) << "a change failed: " << reports;
    apply_reports(reports, model);
    total_acks += count_acks(reports);

    ASSERT_EQ(simplekv_init(store.c_str(), crash_model::kStoreKey, 16), 0) << "round " << round;
    for (auto& [key, km] : model) {
      uint8_t* data = nullptr;
      uint32_t len = 0;
      int ret = simplekv_read(crash_model::key_name(key).c_str(), &data, &len);
      KeyState seen;
      if (ret != -3) {
        ASSERT_EQ(ret, 0) << "round " << round << " key " << key << ": read error";
        std::string value(reinterpret_cast<char*>(data), len);
        simplekv_free_data(data);
        uint32_t seq = 0;
        int k = -1;
        ASSERT_EQ(std::sscanf(value.c_str(), "k%d#%u#", &k, &seq), 2) << "garbage: " << value;
        auto it = km.attempted.find(seq);
        ASSERT_TRUE(k == key && it != km.attempted.end())
            << "round " << round << " garbage: " << value;
        ASSERT_EQ(value, crash_model::make_value(key, seq, it->second))
            << "round " << round << " torn value";
        seen = seq;
      }
      bool ok = seen == km.acked || (km.in_flight && seen == km.if_done);
      lost += !ok;
      EXPECT_TRUE(ok) << "round " << round << " key " << key << ": holds " << show(seen)
                      << ", acknowledged " << show(km.acked);
      km.acked = seen;
      km.in_flight = false;
    }
    ASSERT_EQ(simplekv_deinit(), 0);
  }
  close(cmd[1]);
  close(reply[0]);
  EXPECT_EQ(wait_status(server), 0);
  EXPECT_EQ(lost, 0);
  std::printf("kills: %d rounds, %d acknowledged changes, %d lost\n", rounds, total_acks, lost);
}

}  // namespace
