/*
 * Converts between ICE text and the records the session works with. Candidate lines are formatted
 * for the peer and parsed back with strict checks on component, transport and port, while the
 * servers JSON becomes a list of STUN and TURN entries plus a short list of NAT detection hosts. A
 * bad entry in the JSON is skipped so the others still count; the whole text is refused just when
 * it is not an array. The functions keep no state between calls.
 */
#include "p2plib/ice/ice_sdp.h"

#include <cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2plib/base/misc_net.h"

uint64_t vexo_p2p_ice_pair_priority(uint32_t g, uint32_t d) {
  // The lower priority fills the high half, so a pair ranks by its weaker end first. With g = 5
  // and d = 3, lo is 3 and hi is 5, giving (3 << 32) + 10 + 1; swapping the two drops the final 1,
  // so both peers must pass the controlling side first.
  const uint64_t lo = g < d ? g : d, hi = g < d ? d : g;
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

const char* vexo_p2p_ice_cand_type_name(int type) {
  if (type == VEXO_P2P_CAND_SRFLX) return "srflx";
  if (type == VEXO_P2P_CAND_RELAY) return "relay";
  return "host";
}

std::string vexo_p2p_ice_cand_line(int foundation, uint32_t priority, const vexo_p2p_sockaddr& addr,
                                   int type) {
  const char* ip = vexo_p2p_sockaddr_ntoa(&addr);
  if (!ip || (addr.family != VEXO_P2P_AF_INET && addr.family != VEXO_P2P_AF_INET6)) return "";
  char line[200];
  snprintf(line, sizeof line, "a=candidate:%d 1 UDP %u %s %d typ %s\r\n", foundation, priority, ip,
           vexo_p2p_sockaddr_get_port(&addr), vexo_p2p_ice_cand_type_name(type));
  return line;
}

int vexo_p2p_ice_parse_cand_line(const char* line, vexo_p2p_ice_remote_line* out) {
  if (!line || !out) return -1;
  char foundation[33], transport[16], ip[64], type[16];
  int component = 0, port = 0;
  unsigned priority = 0;
  // Each width is one less than its buffer, leaving room for the terminator. All seven fields must
  // convert, and text after the type is ignored.
  if (sscanf(line, "a=candidate:%32s %d %15s %u %63s %d typ %15s", foundation, &component,
             transport, &priority, ip, &port, type) != 7)
    return -1;
  if (component != 1 || (strcmp(transport, "UDP") != 0 && strcmp(transport, "udp") != 0)) return -1;
  if (port <= 0 || port > 65535) return -1;
  // Filled aside and copied at the end, so a refused line leaves the caller's record untouched.
  vexo_p2p_ice_remote_line r{};
  snprintf(r.foundation, sizeof r.foundation, "%s", foundation);
  r.priority = priority;
  if (vexo_p2p_sockaddr_parse(&r.addr, ip, static_cast<uint16_t>(port)) != 0) return -1;
  // An unrecognised type, prflx included, is taken as host.
  r.type = strcmp(type, "srflx") == 0   ? VEXO_P2P_CAND_SRFLX
           : strcmp(type, "relay") == 0 ? VEXO_P2P_CAND_RELAY
                                        : VEXO_P2P_CAND_HOST;
  *out = r;
  return 0;
}

namespace {

// "scheme:host:port[?transport=...]" after the scheme; false when no port follows the host.
bool split_host_port(const std::string& rest, std::string* host, uint16_t* port) {
  const size_t q = rest.find('?');
  const std::string hp = rest.substr(0, q);
  // The last colon separates the port, so colons inside an IPv6 host survive: "[::1]:3478" gives
  // the host "[::1]", then "::1" once the brackets are removed, and port 3478.
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= hp.size()) return false;
  std::string h = hp.substr(0, colon);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  char* end = nullptr;
  const long p = strtol(hp.c_str() + colon + 1, &end, 10);
  if (*end || p <= 0 || p > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace

int vexo_p2p_ice_parse_servers(const char* json, int has_ipv6, vexo_p2p_ice_servers* out) {
  cJSON* arr = cJSON_Parse(json ? json : "");
  // A parse failure yields null, which cJSON_IsArray rejects and cJSON_Delete accepts, so both
  // refusals share this path.
  if (!cJSON_IsArray(arr)) {
    cJSON_Delete(arr);
    return -1;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, arr) {
    const cJSON* urls = cJSON_GetObjectItem(item, "urls");
    if (!cJSON_IsString(urls)) continue;
    const std::string url = urls->valuestring;
    vexo_p2p_ice_server_entry e;
    std::string rest;
    if (url.rfind("stun:", 0) == 0) {
      e.kind = VEXO_P2P_ICE_SERVER_STUN;
      rest = url.substr(5);
    } else if (url.rfind("turn:", 0) == 0) {
      e.kind = VEXO_P2P_ICE_SERVER_TURN;
      rest = url.substr(5);
      const size_t t = rest.find("?transport=");
      if (t != std::string::npos) {
        const std::string tp = rest.substr(t + 11);
        // TURN over TCP is skipped; the 11 above is the length of "?transport=".
        if (tp.rfind("tcp", 0) == 0 || tp.rfind("TCP", 0) == 0) continue;
      }
      const cJSON* u = cJSON_GetObjectItem(item, "username");
      const cJSON* c = cJSON_GetObjectItem(item, "credential");
      if (!cJSON_IsString(u) || !cJSON_IsString(c)) continue;
      e.username = u->valuestring;
      e.credential = c->valuestring;
    } else if (url.rfind("nat:", 0) == 0) {
      std::string host;
      uint16_t port;
      // NAT hosts go to their own list and bypass the IPv6 filter below. Entries beyond the second
      // are dropped.
      if (split_host_port(url.substr(4), &host, &port) && host.size() <= 127 && out->nat.size() < 2)
        out->nat.emplace_back(host, port);
      continue;
    } else {
      continue;
    }
    if (!split_host_port(rest, &e.host, &e.port)) continue;
    if (e.host.size() > 63 || e.username.size() > 63 || e.credential.size() > 63) continue;
    // gather() binds host names to the IPv6 wildcard, so without IPv6 just the servers given as IP
    // literals are kept.
    if (!has_ipv6 && !misc_is_ip_literal(e.host.c_str(), e.host.size())) continue;
    out->servers.push_back(e);
  }
  cJSON_Delete(arr);
  return 0;
}
