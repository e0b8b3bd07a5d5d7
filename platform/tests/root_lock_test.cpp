#include "platform/root_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/device_root.h"

namespace {

class RootLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_root_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    plat::set_device_root(dir_ + "/root");
  }
  void TearDown() override {
    plat::set_device_root("/");
    std::filesystem::remove_all(dir_);
  }

  // Another process that holds the root until told to end; its pid.
  pid_t holder_process() {
    int ready[2], end[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(end), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(end[1]);
      pid_t other = 0;
      char rc = static_cast<char>(plat::device_root_hold(&other));
      if (write(ready[1], &rc, 1) != 1) _exit(2);
      char c;
      while (read(end[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(end[0]);
    end_ = end[1];
    char rc = -1;
    EXPECT_EQ(read(ready[0], &rc, 1), 1);
    close(ready[0]);
    EXPECT_EQ(rc, 0) << "the other process could not hold the root";
    return pid;
  }
  void end_holder(pid_t pid) {
    close(end_);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::string dir_;
  int end_ = -1;
};

TEST_F(RootLock, OneHolderNamedToOthersAndFreedWhenItEnds) {
  pid_t other = holder_process();
  pid_t holder = -1;
  EXPECT_EQ(plat::device_root_hold(&holder), plat::kRootHeld);
  EXPECT_EQ(holder, other);
  // Refused again: a refusal leaves the holder its lock.
  EXPECT_EQ(plat::device_root_hold(&holder), plat::kRootHeld);
  EXPECT_EQ(holder, other);

  end_holder(other);
  EXPECT_EQ(plat::device_root_hold(&holder), 0);
  EXPECT_EQ(plat::device_root_hold(&holder), 0);  // held already: nothing changes
  // Now this process holds it: a process started after it is refused and names it.
  pid_t child = fork();
  if (child == 0) {
    pid_t h = 0;
    _exit(plat::device_root_hold(&h) == plat::kRootHeld && h == getppid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(RootLock, RootThatCannotHoldAFileIsAnError) {
  std::ofstream(dir_ + "/file") << "not a folder";
  plat::set_device_root(dir_ + "/file");
  pid_t holder = -1;
  EXPECT_EQ(plat::device_root_hold(&holder), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

// A root the gateway makes is its owner's alone, whatever the umask: its settings, keys,
// recordings, the speaker's sound and the board's sockets live there. One that is there keeps
// its mode.
TEST_F(RootLock, MakesAMissingRootItsOwnersAlone) {
  const mode_t umask_before = umask(022);
  pid_t holder = -1;
  const int made = plat::device_root_hold(&holder);
  umask(umask_before);
  ASSERT_EQ(made, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(mkdir((dir_ + "/kept").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_ + "/kept").c_str(), 0755), 0);
  plat::set_device_root(dir_ + "/kept");
  ASSERT_EQ(plat::device_root_hold(&holder), 0);
  ASSERT_EQ(stat((dir_ + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
