// Fuzz target: transport-address parsing and printing, and ICE candidate lines and server lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "p2plib/addr/sockaddr.h"
#include "p2plib/base/log.h"
#include "p2plib/ice/ice_sdp.h"

// Gives one text to three independent parsers: address, candidate line and server list. Accepted
// addresses and candidates are also printed or converted and checked against the matching reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    p2p_log_set_quiet(1);
    return true;
  }();
  (void)quiet;
  // The input carries no terminator, so it is copied; c_str() readers see only what precedes the
  // first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexo_p2p_sockaddr a;
  if (vexo_p2p_sockaddr_parse(&a, text.c_str(), 3478) == 0) {
    char buf[80];
    vexo_p2p_sockaddr_print(&a, buf, sizeof buf, VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS);
    vexo_p2p_sockaddr_ntoa(&a);
    vexo_p2p_sockaddr b;
    vexo_p2p_sockaddr_parse(&b, "64:ff9b::", 0);
    vexo_p2p_sockaddr c;
    // Synthesis under the well-known NAT64 prefix may fail, but when it succeeds the result must
    // be recognised as the NAT64 form of a.
    if (vexo_p2p_sockaddr_nat64_synth(&c, &a, &b) == 0 && !vexo_p2p_sockaddr_is_nat64_of(&c, &a))
      __builtin_trap();
  }
  vexo_p2p_ice_remote_line r;
  if (vexo_p2p_ice_parse_cand_line(text.c_str(), &r) == 0) {
    // A line we accept prints back to one we accept.
    const std::string line = vexo_p2p_ice_cand_line(1, r.priority, r.addr, r.type);
    vexo_p2p_ice_remote_line again;
    if (!line.empty() && vexo_p2p_ice_parse_cand_line(line.c_str(), &again) != 0) __builtin_trap();
  }
  vexo_p2p_ice_servers servers;
  vexo_p2p_ice_parse_servers(text.c_str(), 1, &servers);
  return 0;
}
