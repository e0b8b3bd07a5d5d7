// The network the gateway runs on. In a lab of network namespaces (made by sim/net/netlab.py for
// a test or scripts/run) the interfaces are real: eth0 is a veth to a router namespace, wlan0 a
// veth into the radio's medium. Off the lab the gateway shares the host's network, and the board
// answers for the device's interfaces from its model, so nothing of the host is changed or read.
#pragma once
#include <string>
#include <vector>

namespace plat {

// The lab's name, from GW_NET_LAB at first use; "" when the gateway runs off the lab.
std::string net_lab();
void net_lab_set(const std::string& name);  // tests

// The namespace of a lab role: "rt" the router, "ph" the phone, "air" the radio's medium.
std::string net_lab_ns(const char* role);
// "ip -n <namespace> <args...>" (iproute2, no shell); its exit status, -1 when it cannot run.
int net_lab_ip(const std::string& ns, const std::vector<std::string>& args);

// A power-up of the device's interfaces in the lab: eth0 and wlan0 without the addresses and
// routes an earlier run gave them (the namespace outlives an emulated reboot). Nothing off the lab.
void net_lab_power_up();

// An ioctl on a network interface (SIOCETHTOOL, SIOCGIFADDR, ...): the kernel's in the lab and
// on the device. Off the lab the board answers the wired port's link (ETHTOOL_GLINK on "eth0")
// from its cable and refuses every other request with ENODEV.
int net_ioctl(int fd, unsigned long request, void* arg);

// A raw packet socket for every protocol, bound to the interface's index (a packet socket takes
// its interface from bind, not from SO_BINDTODEVICE); -1 with errno set. Off the lab ENODEV:
// the host's own interfaces are not the device's.
int net_packet_socket(const char* ifname);

// The routing table as /proc/net/route shows it to the gateway; "" off the lab.
std::string net_route_table();

}  // namespace plat
