// Runs an outside program from an argument vector; on the host the board carries out its effect.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Never a shell: argv[0] is the program, the rest are its arguments as they stand.
// On the host: "rm", "mkdir" and "cp" act on paths under the device root, "sync" flushes,
// "reboot" ends the process with kRebootExitCode and "/dev/upgrade.sh" with
// kUpgradeScriptExitCode (or call the exit hook); anything else is logged and reported as done.
// Returns the exit status (0 = success).
int run_program(const std::vector<std::string>& argv);

// Commands run so far (tests), each joined with single blanks.
std::vector<std::string> run_history();
void run_clear_history();
// Ends the gateway process with one of the board's exit codes (board.h), through the hook when
// one is set (the gateway's own clean-up, or a test's stand-in); returns only from a hook.
void run_exit(int code);
// Replaces the process exit (tests; the gateway's clean-up); nullptr restores the plain exit.
void run_set_exit_hook(std::function<void(int code)> hook);

}  // namespace plat
