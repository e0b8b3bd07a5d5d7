// The board's control socket as scripts/board and the tests reach it: a real Unix socket under a
// temporary device root. A value a command cannot use is refused with the word named, and the
// board is left as it was.
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/board.h"
#include "platform/board/radio.h"
#include "platform/board/sd_card.h"
#include "platform/device_root.h"

namespace {

std::string board_line(const std::string& command) {
  const std::string path = plat::board_control_socket_path();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return "(no socket)";
  }
  const std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return "(not sent)";
  }
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Everything a control command can change, in one text.
std::string board_snapshot() {
  const plat::BOARD_SD_S sd = plat::board_sd_status();
  const plat::RADIO_VIEW_S r = plat::radio_view();
  std::string s = "adc " + std::to_string(plat::board_adc_value()) + " rx " +
                  std::to_string(plat::board_receiver_reg(0, 0x00)) + " sd " +
                  std::to_string(sd.inserted) + std::to_string(sd.write_protected) +
                  std::to_string(sd.formatted) + " " + std::to_string(sd.capacity_kib) + " cable " +
                  std::to_string(r.cable) + " bus " +
                  std::to_string(plat::board_bus_sent().size()) + "\n";
  for (const auto& e : plat::board_events()) s += e.what + "\n";
  return s + board_line("wifi state");
}

class BoardControl : public ::testing::Test {
 protected:
  std::string root_;

  void SetUp() override {
    char tmpl[] = "/tmp/gw_board_control_XXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_device_root(root_);
    ASSERT_EQ(plat::board_start(), 0);
  }
  void TearDown() override {
    plat::board_stop();
    plat::set_device_root("/");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
};

TEST_F(BoardControl, RefusesAValueItCannotUseAndChangesNothing) {
  struct Case {
    const char* line;
    const char* says;  // in the refusal's one line
  };
  const Case cases[] = {
      // A press whose time does not read held the button until the next release.
      {"press door1 abc", "\"abc\" is not a time held in ms"},
      {"press door1 300x", "\"300x\" is not a time held in ms"},
      {"press door1 -5", "\"-5\""},
      {"press key 600001", "\"600001\""},
      {"press door3 300", "\"door3\" is not door1, door2 or key"},
      {"press", "door1, door2 or key is missing"},
      {"press door1 300 400", "\"400\""},
      {"release door1 300", "\"300\""},
      {"adc 1024", "\"1024\" is not an ADC reading"},
      {"adc high", "\"high\""},
      {"rx lock abc", "\"abc\" is not 0 or 1"},
      {"rx lock", "0 or 1 is missing"},
      {"rx format 4", "\"4\" is not a resolution"},
      {"rx format 2 24", "\"24\" is not a frame rate"},
      {"rx format 2 30x", "\"30x\" is not a frame rate"},
      {"rx format 2 30 4", "\"4\" is not a sub-format"},
      {"rx format 2 30 1 0", "\"0\""},
      {"rx frob", "\"frob\" is not lock or format"},
      {"sd insert foo", "\"foo\" is not \"ro\""},
      {"sd free 12abc", "\"12abc\" is not a free space"},
      {"sd free -1", "\"-1\""},
      {"sd free", "a free space in MiB (0 or more) is missing"},
      {"sd remove now", "\"now\""},
      {"sd frob", "\"frob\" is not an sd command"},
      {"outputs now", "\"now\""},
      {"query frob", "\"frob\" is not cloud, state, sd or reset"},
      {"query cloud now", "\"now\""},
      {"bus send 02 1", "bus send <hex bytes>"},
      {"bus sent all", "bus send <hex bytes>|sent|clear"},
      {"eth yank", "error: eth unplug|plug"},
      {"eth", "error: eth unplug|plug"},
      {"eth unplug now", "error: eth unplug|plug"},
      {"wifi ap add office secret-pass-1 channel 11abc", "channel 1-14 or 36-165"},
      {"wifi ap add office - quality 3/5x", "wifi ap add SSID"},
      {"wifi state now", "wifi ap add SSID"},
      {"provision \"home - AYdoorbell1234", "a quote is left open"},
      {"frobnicate", "unknown command \"frobnicate\""},
  };
  const std::string before = board_snapshot();
  for (const auto& c : cases) {
    const std::string reply = board_line(c.line);
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << c.line << ": " << reply;
    EXPECT_NE(reply.find(c.says), std::string::npos) << c.line << ": " << reply;
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << c.line << ": " << reply;
    EXPECT_EQ(board_snapshot(), before) << c.line;
  }
  // The eth usage is the cable's alone, not the radio's.
  EXPECT_EQ(board_line("eth yank").find("wifi"), std::string::npos);
}

TEST_F(BoardControl, TakesWhatItCanUse) {
  using namespace std::chrono_literals;
  const int idle = plat::board_adc_value();
  EXPECT_EQ(board_line("press door1 200"), "ok\n");
  EXPECT_NE(plat::board_adc_value(), idle);
  // Released by itself after the time given.
  for (int i = 0; i < 100 && plat::board_adc_value() != idle; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(plat::board_adc_value(), idle);
  EXPECT_EQ(board_line("adc 700"), "ok\n");
  EXPECT_EQ(plat::board_adc_value(), 700);
  EXPECT_EQ(board_line("adc auto"), "ok\n");
  EXPECT_EQ(plat::board_adc_value(), idle);
  const int reg = plat::board_receiver_reg(0, 0x00);
  EXPECT_EQ(board_line("rx format 2 30 1"), "ok\n");
  EXPECT_NE(plat::board_receiver_reg(0, 0x00), reg);
  EXPECT_EQ(board_line("sd free 12"), "ok\n");
  EXPECT_EQ(board_line("eth unplug"), "ok\n");
  EXPECT_FALSE(plat::radio_view().cable);
  EXPECT_EQ(board_line("wifi ap add \"my office\" secret-pass-1 channel 11 quality 3/5"), "ok\n");
  EXPECT_NE(board_line("wifi state").find("ap \"my office\" channel 11 quality 3/5"),
            std::string::npos);
}

// A command sent on a connection of its own, left open: its answer is read later (answer_within).
int board_send(const std::string& command) {
  const std::string path = plat::board_control_socket_path();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const std::string line = command + "\n";
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The whole answer on fd when it ends within ms, else "(still waiting)"; fd is closed.
std::string answer_within(int fd, int ms) {
  std::string out;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
      out = "(still waiting)";
      break;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// With "wait", a press is answered when it is over, as a finger leaves the button: at its
// release, at a release given meanwhile, or, for the key, once the reset its hold starts has
// begun (the gateway ends before the release). The board releases whether anyone waits or not,
// and keeps serving others meanwhile.
TEST_F(BoardControl, APressThatWaitsIsAnsweredWhenItIsOver) {
  using namespace std::chrono;
  const int idle = plat::board_adc_value();
  const auto t0 = steady_clock::now();
  int fd = board_send("press door1 300 wait");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(answer_within(fd, 5000), "ok\n");
  EXPECT_GE(steady_clock::now() - t0, 250ms);  // the board counts whole milliseconds
  EXPECT_EQ(plat::board_adc_value(), idle) << "answered before the release";

  // The tool went (killed) at once: pressed and released all the same, and the board serves on.
  plat::board_clear_events();
  fd = board_send("press door1 200 wait");
  ASSERT_GE(fd, 0);
  close(fd);
  const auto door_events = [] {
    std::string s;
    for (const auto& e : plat::board_events())
      if (e.what.rfind("door 0", 0) == 0) s += e.what + ";";
    return s;
  };
  for (int i = 0; i < 250 && door_events() != "door 0 pressed;door 0 released;"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(door_events(), "door 0 pressed;door 0 released;");
  EXPECT_EQ(board_line("adc auto"), "ok\n");

  // Released by hand first: over then.
  fd = board_send("press door2 60000 wait");
  EXPECT_EQ(answer_within(fd, 300), "(still waiting)");
  fd = board_send("press door2 60000 wait");
  EXPECT_EQ(board_line("release door2"), "ok\n");
  EXPECT_EQ(answer_within(fd, 5000), "ok\n");

  // The key: over once the application says its reset has begun, the key still held.
  std::atomic<bool> begun{false};
  plat::board_set_app_query([&](const std::string& what) {
    return std::string(what == "reset" && begun ? "begun\n" : "none\n");
  });
  fd = board_send("press key 60000 wait");
  EXPECT_EQ(answer_within(board_send("press door1 100 wait"), 5000), "ok\n")
      << "others wait meanwhile";
  begun = true;
  EXPECT_EQ(answer_within(fd, 5000), "ok: the gateway is resetting\n");
  EXPECT_EQ(board_line("query reset"), "begun\n");  // as scripts/board asks before the cloud state
  plat::board_set_app_query(nullptr);
  EXPECT_EQ(board_line("press key 0 wait"), "ok\n");  // nothing to wait for: at once
  EXPECT_EQ(board_line("press door1 300 wait now").rfind("error: \"now\"", 0), 0u);
}

// A release ends every press of that input; a press again holds it until that press's end: the
// release an earlier press had set never cuts a later one short, and its wait ends with the later.
TEST_F(BoardControl, AnEarlierPressNeverReleasesALaterOne) {
  using namespace std::chrono;
  const int idle = plat::board_adc_value();
  EXPECT_EQ(board_line("press door1 200"), "ok\n");
  EXPECT_EQ(board_line("release door1"), "ok\n");
  EXPECT_EQ(board_line("press door1"), "ok\n");  // held until released
  const int fd = board_send("press door2 200 wait");
  EXPECT_EQ(board_line("press door2 60000"), "ok\n");
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(plat::board_adc_value(), idle) << "a release of an earlier press came";
  std::string last;
  for (const auto& e : plat::board_events())
    if (e.what.rfind("door", 0) == 0) last = e.what;
  EXPECT_EQ(last, "door 1 pressed");
  pollfd still{fd, POLLIN, 0};
  EXPECT_EQ(poll(&still, 1, 100), 0) << "the first press's wait ended before the second's";

  // Pressed again without a time: held until released, with no end to count down to; the board
  // still releases another press on time, with no command coming meanwhile.
  EXPECT_EQ(board_line("press door2"), "ok\n");
  EXPECT_EQ(board_line("release door1"), "ok\n");
  plat::board_clear_events();
  EXPECT_EQ(board_line("press door1 200"), "ok\n");
  const auto released = [] {
    for (const auto& e : plat::board_events())
      if (e.what == "door 0 released") return true;
    return false;
  };
  for (int i = 0; i < 100 && !released(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(released()) << "a press held with no end stalled the board's clock";
  EXPECT_EQ(board_line("release door2"), "ok\n");
  EXPECT_EQ(answer_within(fd, 5000), "ok\n");
  EXPECT_EQ(plat::board_adc_value(), idle);
}

// A press that waits holds a connection: an owner's script cannot make the board hold them
// without end. Past the bound a press that would wait is refused and nothing is pressed; the
// board's stop answers those that wait.
TEST_F(BoardControl, PressesThatWaitAreBounded) {
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) fds.push_back(board_send("press door2 60000 wait"));
  EXPECT_EQ(board_line("outputs").find("error"), std::string::npos);  // all taken by now
  const int adc = plat::board_adc_value();
  const std::string refused = board_line("press door1 60000 wait");
  EXPECT_EQ(refused.rfind("error: 16 presses wait", 0), 0u) << refused;
  EXPECT_EQ(plat::board_adc_value(), adc);
  plat::board_stop();
  for (int fd : fds) EXPECT_EQ(answer_within(fd, 2000), "error: the board stopped\n");
}

// What another user gets from one of the board's sockets, tried in a child that becomes
// "nobody": 'r' refused (no connection, or one closed at once with nothing said), 's' served (a
// reply), 'k' kept (open, silent, for 5 s). With override, the child keeps the right to pass file
// modes (as root's helpers may), so that the server's own check is what refuses it.
char another_user_gets(const std::string& path, const std::string& line, bool override) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0)
      _exit(100);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    caps[0].effective = caps[0].permitted = 1u << CAP_DAC_READ_SEARCH;
    if (override) caps[0].effective = caps[0].permitted |= 1u << CAP_DAC_OVERRIDE;
    if (syscall(SYS_capset, &head, caps) != 0) _exit(100);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) _exit(100);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit('r');
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) _exit('r');  // closed already
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) _exit('k');
    char c;
    _exit(read(fd, &c, 1) > 0 ? 's' : 'r');
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return '?';
  return static_cast<char>(WEXITSTATUS(status));
}

// The control socket presses the doors and reads the cloud's state, the bus socket speaks on the
// intercom: another user is refused on both, with a log line when it got as far as the board,
// also when the board started under a umask that closes nothing and its root is open to others.
// The owner is served as before.
TEST(BoardSockets, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "trying as another user needs root";
  char tmpl[] = "/tmp/gw_board_sockets_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  plat::set_device_root(root);
  const mode_t umask_before = umask(0);
  const int started = plat::board_start();
  umask(umask_before);
  ASSERT_EQ(started, 0);
  ::testing::internal::CaptureStderr();
  struct Case {
    std::string path, line;
  };
  const Case cases[] = {{plat::board_control_socket_path(), "query state\n"},
                        {plat::board_bus_socket_path(), std::string("\x02\x01\x02\x03", 4)}};
  for (const Case& c : cases) {
    EXPECT_EQ(another_user_gets(c.path, c.line, false), 'r') << c.path;
    EXPECT_EQ(another_user_gets(c.path, c.line, true), 'r') << c.path << " (past its mode)";
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const char* what : {"board: control socket: refused a connection of user 65534",
                           "board: bus socket: refused a connection of user 65534"})
    EXPECT_NE(said.find(what), std::string::npos) << said;
  EXPECT_NE(board_line("query state"), "(no socket)");
  EXPECT_FALSE(board_line("query state").empty());
  plat::board_stop();
  plat::set_device_root("/");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

TEST(BoardControlWords, QuotesAndNumbers) {
  std::vector<std::string> w;
  ASSERT_TRUE(plat::board_control_words(R"(provision "my \"home\"\x21" - AYdoorbell1234)", w));
  EXPECT_EQ(w, (std::vector<std::string>{"provision", "my \"home\"!", "-", "AYdoorbell1234"}));
  w.clear();
  EXPECT_FALSE(plat::board_control_words("provision \"home - x", w));
  int v = -7;
  for (const char* bad : {"", "12abc", "+1", " 1", "1.5", "99999999999", "601"})
    EXPECT_FALSE(plat::board_control_number(bad, 0, 600, &v)) << bad;
  EXPECT_EQ(v, -7);
  EXPECT_TRUE(plat::board_control_number("600", 0, 600, &v));
  EXPECT_EQ(v, 600);
}

}  // namespace
