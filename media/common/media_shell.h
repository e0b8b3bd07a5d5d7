// The outside programs and system files the media code touches, through the board's program runner.
#pragma once
#include <string>
#include <vector>

// Runs argv (never through a shell); returns its exit status.
int media_run(const std::vector<std::string>& argv);
// "mkdir -p dir" when the directory cannot be opened.
void media_ensure_dir(const std::string& device_dir);
// The page-cache drop after a recording ("echo 3 > /proc/sys/vm/drop_caches"); a no-op on the host.
void media_drop_caches();
