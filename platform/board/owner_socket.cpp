// The board's Unix sockets (the control socket, the intercom bus) serve only the user the gateway
// runs as: they press the doors, read the cloud's state and speak on the bus.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/board/board_state.h"

namespace plat::board_internal {

int owner_listen(const std::string& path, int type, const char* what) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "board: %s path too long: %s\n", what, path.c_str());
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int l = socket(AF_UNIX, type, 0);
  // Its mode keeps others from connecting, whatever the umask; owner_peer refuses whoever gets
  // through anyway (between bind and chmod, or with the right to pass file modes).
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(l, 8) != 0) {
    std::fprintf(stderr, "board: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    if (l >= 0) ::close(l);
    return -1;
  }
  return l;
}

bool owner_peer(int fd, const char* what) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid())
    return true;
  std::fprintf(
      stderr, "board: %s: refused a connection of user %d (pid %d): it serves user %d alone\n",
      what, static_cast<int>(peer.uid), static_cast<int>(peer.pid), static_cast<int>(geteuid()));
  ::close(fd);
  return false;
}

}  // namespace plat::board_internal
