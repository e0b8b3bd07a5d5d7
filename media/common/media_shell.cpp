/*
 * Passes argument lists to the board's program runner, creates missing directories through it, and
 * writes the kernel's cache switch directly.
 */
#include "media/common/media_shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/board/runner.h"
#include "platform/device_root.h"

int media_run(const std::vector<std::string>& argv) {
  return plat::run_program(argv);
}

void media_ensure_dir(const std::string& device_dir) {
  DIR* d = opendir(plat::device_path(device_dir).c_str());
  if (d) {
    closedir(d);
    return;
  }
  media_run({"mkdir", "-p", device_dir});
}

void media_drop_caches() {
  if (plat::device_root() != "/") return;  // the emulated board has no page cache of its own
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A failed write is ignored, so the caller is not told of it.
  if (write(fd, "3\n", 2) < 0) {
  }
  close(fd);
}
