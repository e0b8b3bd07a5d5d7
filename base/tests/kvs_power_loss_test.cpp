// Power loss: a writer process is killed at random moments; the store must always open and
// hold, for every key, a value that was written to it, never garbage or a read error.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "base/kvs/simple_kv.h"
#include "kvs_crash_model.h"
#include "kvs_test_util.h"

namespace {

using namespace kvs_test;

// Kills a writer process again and again over one folder and checks after each kill that the store
// still opens with whole values. The writer reports through a pipe: an A line gives a key, seq and
// length, a K line a key and seq acknowledged. These lines feed a per-key model that lives across
// all rounds, as the folder does. Older or missing values are only counted as losses; a read
// error, or a value with no A line behind it, fails the test.
struct KeyModel {
  std::map<uint32_t, uint32_t> attempted;  // seq -> filler length
  bool has_acked = false;
  uint32_t acked = 0;  // last acknowledged seq
};

// Reads the writer's report lines until it has acknowledged `acks` writes or the time runs
// out; returns what it read.
std::string read_reports(int fd, int acks, int timeout_ms) {
  // The timeout holds for each wait, so it starts anew whenever bytes arrive. One read may bring
  // more than the wanted acknowledgements, and all of it is kept; with acks 0 nothing is read.
  std::string got;
  int seen = 0;
  char buf[4096];
  while (seen < acks) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == 'K';
    got.append(buf, size_t(n));
  }
  return got;
}

// Reads until end of file, which comes only once every write end is closed: the caller closes its
// own copy and reaps the writer first, or this would block.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  return got;
}

void apply_reports(const std::string &text, std::map<int, KeyModel> &model) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.back() == '\r') continue;
    std::istringstream f(line);
    char tag = 0;
    int key = -1;
    uint32_t seq = 0, len = 0;
    f >> tag >> key >> seq;
    if (!f || key < 0) continue;  // a line cut by the kill
    // A cut line such as "A 3 12" has no length and is not recorded.
    if (tag == 'A' && (f >> len)) model[key].attempted[seq] = len;
    if (tag == 'K') {
      model[key].has_acked = true;
      model[key].acked = seq;
    }
  }
}

TEST(KvsPowerLoss, StoreSurvivesKillsAtRandomMoments) {
#if defined(__SANITIZE_THREAD__)
  // Writer and checker each run on one thread; the address-sanitizer build runs this.
  GTEST_SKIP() << "crash consistency is checked in the address-sanitizer build";
#endif
  const int rounds = std::getenv("KVS_POWER_LOSS_ROUNDS") ? std::atoi(std::getenv("KVS_POWER_LOSS_ROUNDS")) : 200;
  TmpDir dir;
  std::mt19937 rng(20261212);
  std::map<int, KeyModel> model;
  int fallback_rounds = 0, lost_acks = 0, total_acks = 0;
  for (int round = 1; round <= rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = spawn_scenario("writer", dir.path(), uint32_t(round), fds[1]);
    ASSERT_GT(pid, 0);
    close(fds[1]);
    std::string reports = read_reports(fds[0], int(rng() % 12), 20000);
    usleep(useconds_t(rng() % 3000));
    kill(pid, SIGKILL);
    wait_status(pid);
    // Reports sent between the last read and the kill are still in the pipe; without them a stored
    // value could look never attempted.
    reports += drain(fds[0]);
    close(fds[0]);
    ASSERT_EQ(reports.rfind("E ", 0), std::string::npos) << "writer could not open: " << reports;
    apply_reports(reports, model);

    ASSERT_EQ(simplekv_init(dir.path().c_str(), crash_model::kStoreKey, 16), 0) << "round " << round;
    bool lost_this_round = false;
    for (auto &[key, km] : model) {
      uint8_t *data = nullptr;
      uint32_t len = 0;
      int ret = simplekv_read(crash_model::key_name(key).c_str(), &data, &len);
      if (ret == -3) {
        if (km.has_acked) {
          lost_this_round = true;
          ++lost_acks;
        }
        // Cleared so that the same loss is not counted again next round.
        km.has_acked = false;
        continue;
      }
      ASSERT_EQ(ret, 0) << "round " << round << " key " << key << ": read error";
      std::string value(reinterpret_cast<char *>(data), len);
      simplekv_free_data(data);
      uint32_t seq = 0;
      int k = -1;
      ASSERT_EQ(std::sscanf(value.c_str(), "k%d#%u#", &k, &seq), 2) << "garbage: " << value;
      // Attempted is enough: the kill may fall after a write landed but before its K line.
      auto it = km.attempted.find(seq);
      ASSERT_TRUE(k == key && it != km.attempted.end()) << "round " << round << " garbage: " << value;
      ASSERT_EQ(value, crash_model::make_value(key, seq, it->second)) << "round " << round << " torn value";
      if (km.has_acked && seq < km.acked) {
        lost_this_round = true;
        ++lost_acks;
      }
      // What the store holds now becomes the baseline. With 12 acknowledged, reading 9 counts one
      // loss and later rounds compare with 9; reading 13 counts none.
      km.has_acked = true;
      km.acked = seq;
    }
    fallback_rounds += lost_this_round;
    ASSERT_EQ(simplekv_deinit(), 0);
    for (char c : reports) total_acks += c == 'K';
  }
  std::printf("power loss: %d rounds, %d acknowledged writes; the backup fallback lost "
              "acknowledged writes in %d rounds (%d key values)\n",
              rounds, total_acks, fallback_rounds, lost_acks);
}

}  // namespace
