// The gateway's command line: without a device root it refuses before it touches anything, since
// the host's own "/" would otherwise become the board's. Each case runs as an unprivileged user
// that can start no thread, so even a gateway that took "/" could write nothing of the host's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_harness.h"
#include "platform/tests/no_threads.h"
#include "platform/tests/scratch_dir.h"

namespace {

// "<dir>" in an argument or in GW_ROOT stands for a folder under the case's own: even a gateway
// that took its root wrongly makes nothing elsewhere.
struct CommandLineCase {
  std::vector<std::string> args;
  const char* gw_root;  // nullptr: GW_ROOT unset
  int status;
  const char* out;  // expected in standard output ("" for nothing)
  const char* err;  // expected in the one line of standard error ("" for no line)
};

// A case's own folder, the unprivileged user's the gateway runs as, which no other user may
// enter; removed however the case ends.
struct CaseDir {
  std::string path = gwtest::scratch_dir_for_child("gw_cmdline");
  CaseDir() = default;
  ~CaseDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;
};

struct CommandLineRun {
  int status = -1;
  std::string out, err;
};

// Runs the gateway with `args` and a GW_ROOT of `gw_root` in `dir`, its working folder.
CommandLineRun RunGatewayWith(const std::string& dir, const std::vector<std::string>& args,
                              const char* gw_root) {
  const std::string out = dir + "/out", err = dir + "/err";
  // The leak check at exit needs a thread of its own, which this user cannot have.
  std::vector<std::string> env = gwh::HostNetEnv({"ASAN_OPTIONS=detect_leaks=0"});
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind("GW_ROOT=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(v);
  }
  const auto in_dir = [&dir](std::string a) { return a == "<dir>" ? dir + "/root" : a; };
  if (gw_root) env.push_back("GW_ROOT=" + in_dir(gw_root));
  std::vector<std::string> argv{GW_GATEWAY_EXE};
  for (const auto& a : args) argv.push_back(in_dir(a));
  // Built before the fork: the child only opens, changes folder and executes.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  CommandLineRun run;
  run.status = plat_test::run_without_threads(
      [&] {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) return 123;
        dup2(o, 1);
        dup2(e, 2);
        execve(av[0], av.data(), ev.data());
        return 127;
      },
      std::chrono::seconds(120));
  run.out = gwh::ReadFile(out);
  run.err = gwh::ReadFile(err);
  return run;
}

TEST(GatewayCommandLine, RefusesWithoutARootAndTellsItsOptions) {
  const CommandLineCase cases[] = {
      {{}, nullptr, 2, "", "refused: no device root; give --root DIR or set GW_ROOT=DIR"},
      {{}, "", 2, "", "refused: no device root"},
      {{"--help"}, nullptr, 0, "usage: gateway --root DIR", ""},
      {{"-h", "--bogus"}, nullptr, 0, "usage: gateway --root DIR", ""},
      {{"--bogus"}, "<dir>", 2, "", "unknown argument '--bogus'"},
      {{"--root"}, nullptr, 2, "", "--root needs a folder"},
      {{"--root", ""}, "<dir>", 2, "", "--root needs a folder"},
      {{"--root", "<dir>", "again"}, nullptr, 2, "", "unknown argument 'again'"},
  };
  for (const auto& c : cases) {
    std::string what = "gateway";
    for (const auto& a : c.args) what += " '" + a + "'";
    what += c.gw_root ? std::string(" with GW_ROOT='") + c.gw_root + "'" : " without GW_ROOT";
    const CaseDir dir;
    const CommandLineRun run = RunGatewayWith(dir.path, c.args, c.gw_root);
    ASSERT_TRUE(WIFEXITED(run.status)) << what << ": status " << run.status << "\n" << run.err;
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << what << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << what << "\n" << run.out;
    if (*c.err) {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << what << "\n" << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << what << "\n" << run.err;
    } else {
      EXPECT_EQ(run.err, "") << what;
    }
    EXPECT_EQ(run.out.find("gateway starting"), std::string::npos) << what << "\n" << run.out;
    // Nothing made where it ran, nor under the root it was given.
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      if (e.path().filename() != "out" && e.path().filename() != "err") made.push_back(e.path());
    EXPECT_TRUE(made.empty()) << what << ": made " << made.front();
  }
}

// GW_ROOT alone is a root as good as --root: start-up goes on there (to the first thread, which
// this user cannot have).
TEST(GatewayCommandLine, TakesItsRootFromTheEnvironment) {
  const CaseDir dir;
  const CommandLineRun run = RunGatewayWith(dir.path, {}, "<dir>");
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out << run.err;
  EXPECT_NE(run.out.find("gateway starting, device root " + dir.path + "/root"), std::string::npos)
      << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/root/DeviceInfo")) << run.out;
  // Neither the root it made nor its output may be read by another user.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
    EXPECT_FALSE(gwtest::others_may_read(e.path())) << e.path();
}

}  // namespace
