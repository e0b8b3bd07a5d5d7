/*
 * Keeps the lab's name behind a mutex and lets it decide who meets a network request. With an
 * empty name, ioctls are answered from the radio scene's cable or refused, packet sockets are
 * refused and the route table is empty. With a name set, the same calls go to the kernel. Commands
 * for another namespace run ip as a child process, and a power-up touches the interfaces only once
 * the calling thread is known to be in the lab's gateway namespace.
 */
#include "platform/board/net_lab.h"

#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/board/radio.h"
#include "platform/board/spawn.h"

namespace plat {
namespace {

struct Lab {
  std::mutex mu;
  bool loaded = false;
  std::string name;
};

// Never destroyed: device threads may ask while the process exits.
Lab& lab() {
  static Lab& l = *new Lab;
  return l;
}

}  // namespace

std::string net_lab() {
  auto& l = lab();
  std::lock_guard lock(l.mu);
  // The environment is read at most once. A net_lab_set before that wins, because it sets loaded
  // as well.
  if (!l.loaded) {
    const char* env = std::getenv("GW_NET_LAB");
    l.name = env ? env : "";
    l.loaded = true;
  }
  return l.name;
}

void net_lab_set(const std::string& name) {
  auto& l = lab();
  std::lock_guard lock(l.mu);
  l.name = name;
  l.loaded = true;
}

std::string net_lab_ns(const char* role) {
  const std::string name = net_lab();
  return name.empty() ? std::string() : name + "-" + role;
}

int net_lab_ip(const std::string& ns, const std::vector<std::string>& args) {
  // Off the lab net_lab_ns gives "", so its result can be passed on unchecked and ip is not
  // started.
  if (ns.empty()) return -1;
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  const int rc = spawn_wait(argv);
  std::printf("board: %s -> %d\n", joined.c_str(), rc);
  return rc;
}

// True only inside the lab's gateway namespace: the host's own interfaces are never touched.
bool in_gateway_namespace() {
  const std::string gw = net_lab_ns("gw");
  struct stat self {
  }, lab{};
  // Two paths name the same namespace when device and inode both match. A missing /run/netns entry
  // fails the stat and counts as outside.
  return !gw.empty() && ::stat("/proc/thread-self/ns/net", &self) == 0 &&
         ::stat(("/run/netns/" + gw).c_str(), &lab) == 0 && self.st_dev == lab.st_dev &&
         self.st_ino == lab.st_ino;
}

void net_lab_power_up() {
  if (!in_gateway_namespace()) return;
  for (const char* dev : {"eth0", "wlan0"}) {
    spawn_wait({"ip", "addr", "flush", "dev", dev});
    spawn_wait({"ip", "link", "set", dev, "up"});
  }
}

int net_ioctl(int fd, unsigned long request, void* arg) {
  // net_lab has released its mutex before radio_eth_cable takes the radio's. apply_links takes
  // them in the order radio, lab, so holding the lab's here could deadlock.
  if (!net_lab().empty()) return ::ioctl(fd, request, arg);
  auto* ifr = static_cast<ifreq*>(arg);
  if (request == SIOCETHTOOL && ifr && std::strcmp(ifr->ifr_name, "eth0") == 0 && ifr->ifr_data) {
    auto* v = reinterpret_cast<ethtool_value*>(ifr->ifr_data);
    if (v->cmd == ETHTOOL_GLINK) {
      v->data = radio_eth_cable() ? 1 : 0;
      return 0;
    }
  }
  errno = ENODEV;
  return -1;
}

int net_packet_socket(const char* ifname) {
  if (net_lab().empty()) {
    errno = ENODEV;
    return -1;
  }
  const unsigned index = ifname ? if_nametoindex(ifname) : 0;
  // Binding with index 0 would take frames from any interface.
  if (index == 0) return -1;
  // Protocol 0 receives nothing until bind names the interface and the protocols: no frame of
  // another interface is queued in between.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, and the caller needs bind's.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::string net_route_table() {
  if (net_lab().empty()) return {};
  std::ifstream f("/proc/net/route");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace plat
