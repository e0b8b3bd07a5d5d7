// Runs an outside program from an argument vector; on the host the board carries out its effect.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Never a shell: argv[0] is the program, the rest are its arguments as they stand.
// On the host: "rm" and "mkdir" act on paths under the device root, "sync" flushes,
// "reboot" ends the process with kRebootExitCode (or calls the test hook); anything
// else is logged and reported as done. Returns the exit status (0 = success).
int run_program(const std::vector<std::string>& argv);

// Commands run so far (tests), each joined with single blanks.
std::vector<std::string> run_history();
void run_clear_history();
// Replaces the reboot (tests); nullptr restores the process exit.
void run_set_reboot_hook(std::function<void()> hook);

}  // namespace plat
