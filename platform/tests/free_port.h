// A loopback port no other program is handed by chance, for tests that name a port to a peer.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace gwtest {

// A free port below the kernel's ephemeral range: a port picked by binding port 0 is free only
// until the next bind to port 0 anywhere on the machine (another test's server, client or DNS
// lookup) is handed it, before the peer it was named to binds it. Below that range only a program
// that names the port itself takes it. type: SOCK_STREAM or SOCK_DGRAM; 0 when none is found.
inline uint16_t port_below_ephemeral(int type) {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const int first = low > 13024 ? low - 12000 : 1024;
  std::random_device rd;
  for (int i = 0; i < 1000; i++) {
    const int p = first + static_cast<int>(rd() % static_cast<unsigned>(low - first));
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (free && type == SOCK_STREAM) free = listen(fd, 1) == 0;
    close(fd);
    if (free) return static_cast<uint16_t>(p);
  }
  return 0;
}

}  // namespace gwtest
