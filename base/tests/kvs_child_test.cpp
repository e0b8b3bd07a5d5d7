// Scenarios that the key-value store tests run in a child process of their own (started
// with kvs_test::spawn_scenario); skipped when this program runs as the test suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/kvs/simple_kv.h"
#include "base/os/manual_clock.h"
#include "base/time/service_time.h"
#include "kvs_crash_model.h"
#include "kvs_test_util.h"

namespace {

using namespace kvs_test;

int put(const std::string& key, const std::string& value) {
  return simplekv_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                        uint32_t(value.size()));
}

std::string get_or(const std::string& key) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (simplekv_read(key.c_str(), &data, &len) != 0) return "<missing>";
  std::string v(reinterpret_cast<char*>(data), len);
  simplekv_free_data(data);
  return v;
}

void report(const std::string& line) {
  if (write(3, line.data(), line.size()) != ssize_t(line.size())) _exit(30);
}

// A full disk, made by a file-size limit: growth fails, in-place changes still work.
int disk_full(const std::string& dir) {
  signal(SIGXFSZ, SIG_IGN);
  if (simplekv_init(dir.c_str(), crash_model::kStoreKey, 16) != 0) return 10;
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = rlim_t(read_bytes(dir + "vexo_user.db").size() + 100);
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 15;
  if (put("grow", std::string(3000, 'G')) != -7) return 11;
  if (put("newkey", std::string(3000, 'N')) != -7) return 12;
  if (get_or("keep") != "kept value" || get_or("grow") != "g") return 13;
  if (put("keep", "changed") != 0) return 14;
  simplekv_deinit();
  return 0;
}

// Writes and deletes for ever, reporting each change before and its acknowledgement after,
// until the test kills it. Its clock runs 0 to 40 s per change, so that about every other
// change backs the store up first and the backup timer fires in between.
int writer(const std::string& dir, uint32_t seed) {
  gw::base::ScopedManualClock clock(1'000'000);
  gw::base::time_reset();
  int ret = simplekv_init(dir.c_str(), crash_model::kStoreKey, 16);
  if (ret != 0) {
    report("E " + std::to_string(ret) + "\n");
    return 2;
  }
  uint32_t rng = seed * 2654435761u + 1;
  for (uint32_t n = 0;; ++n) {
    rng = rng * 1103515245u + 12345u;
    int key = int((rng >> 8) % crash_model::kKeys);
    uint32_t seq = seed * 100000u + n;
    uint32_t len = (rng >> 16) % 200;
    std::string k = std::to_string(key) + " " + std::to_string(seq);
    if ((rng >> 28) % 8 == 0) {
      report("X " + k + "\n");
      ret = simplekv_delete(crash_model::key_name(key).c_str());
    } else {
      report("A " + k + " " + std::to_string(len) + "\n");
      ret = put(crash_model::key_name(key), crash_model::make_value(key, seq, len));
    }
    report((ret == 0 ? "K " : "F ") + k + "\n");
    clock->advance((rng >> 4) % 40'000);
  }
}

// Forks writers on request, so that each round costs a fork rather than a program start.
// Being single-threaded, it may fork safely. Commands on fd 3, one a line: "<round>" forks
// a writer whose reports go to "<dir>reports_<round>" and answers its pid on fd 4; "reap"
// waits for the last writer to be gone and answers "done".
int fork_server(const std::string& dir) {
  FILE* in = fdopen(3, "r");
  if (!in) return 20;
  char line[64];
  pid_t last = -1;
  while (fgets(line, sizeof line, in)) {
    std::string cmd(line);
    std::string answer;
    if (cmd.rfind("reap", 0) == 0) {
      if (last > 0) wait_status(last);
      last = -1;
      answer = "done\n";
    } else {
      uint32_t round = uint32_t(std::strtoul(line, nullptr, 10));
      std::string path = dir + "reports_" + std::to_string(round);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) return 21;
      last = fork();
      if (last == 0) {
        dup2(fd, 3);
        close(4);
        _exit(writer(dir + "store/", round));
      }
      close(fd);
      answer = std::to_string(last) + "\n";
    }
    if (write(4, answer.data(), answer.size()) != ssize_t(answer.size())) return 22;
  }
  return 0;
}

TEST(KvsChild, Scenario) {
  const char* mode = std::getenv("KVS_CHILD_MODE");
  const char* dir = std::getenv("KVS_CHILD_DIR");
  const char* seed = std::getenv("KVS_CHILD_SEED");
  if (!mode || !dir || !seed) GTEST_SKIP() << "runs only as a child of the store tests";
  std::string m(mode);
  if (m == "disk_full") _exit(disk_full(dir));
  if (m == "fork_server") _exit(fork_server(dir));
  _exit(99);
}

}  // namespace
