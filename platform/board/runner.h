// Runs an outside program from an argument vector; on the host the board carries out its effect.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Never a shell: argv[0] is the program, the rest are its arguments as they stand. On the host:
// - "rm" and "mkdir" act on paths under the device root, "sync" flushes, "reboot" ends the
//   process with kRebootExitCode (or calls the test hook);
// - the radio tools (lsusb, insmod, iwconfig, iwlist, wpa_supplicant, wpa_cli, hostapd, and
//   killall of the two daemons) are answered by the emulated Wi-Fi module (radio.h);
// - ifconfig, udhcpc, udhcpd and killall run for real as Debian's busybox applets inside the
//   network lab (net_lab.h), with absolute paths among their arguments mapped under the device
//   root; off the lab the board's model answers ifconfig and the rest has no effect;
// - anything else is logged and reported as done.
// Returns the exit status (0 = success), -1 when the program cannot be run.
int run_program(const std::vector<std::string>& argv);
// The same, keeping what the program prints on its standard output (at most max_out bytes).
int run_program_output(const std::vector<std::string>& argv, std::string& out,
                       size_t max_out = 64 * 1024);
// "program &": starts it without waiting; 0 once started, -1 when it cannot be run.
int run_program_background(const std::vector<std::string>& argv);

// Commands run so far (tests), each joined with single blanks.
std::vector<std::string> run_history();
void run_clear_history();
// Replaces the reboot (tests); nullptr restores the process exit.
void run_set_reboot_hook(std::function<void()> hook);

}  // namespace plat
