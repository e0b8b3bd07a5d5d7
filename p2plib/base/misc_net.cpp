/*
 * Small address and socket helpers around libuv and POSIX calls. Addresses are sorted into scopes,
 * and the interface probe counts an IP family as present when some interface has a global-scope
 * address of that family. The other helpers test literals, switch blocking mode, dump bytes to the
 * trace log and start name look-ups.
 */
#include "p2plib/base/misc_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <cstdlib>
#include <cstring>

#include "p2plib/base/log.h"

int misc_addr_scope(const struct sockaddr* addr) {
  if (addr && addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    const uint32_t ip = ntohl(a->sin_addr.s_addr);
    if ((ip >> 24) == 127) return MISC_SCOPE_LOOPBACK;
    // 0xA9FE is 169.254, the IPv4 link-local block.
    if ((ip >> 16) == 0xA9FE) return MISC_SCOPE_LINK_LOCAL;
    if ((ip >> 24) == 0) return MISC_SCOPE_UNSPECIFIED;
    return MISC_SCOPE_GLOBAL;
  }
  if (addr && addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = a->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return MISC_SCOPE_LOOPBACK;
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass
    // and fec0 does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return MISC_SCOPE_LINK_LOCAL;
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) return MISC_SCOPE_UNSPECIFIED;
  }
  return MISC_SCOPE_GLOBAL;
}

// Returns 0 even if the interfaces cannot be listed; both flags then read 0. Either output pointer
// may be null.
int misc_check_ip_stack(int* has_ipv4, int* has_ipv6) {
  P2P_LOGI("try check system support of ipv4/ipv6\n");
  int v4 = 0, v6 = 0;
  uv_interface_address_t* ifs = nullptr;
  int count = 0;
  if (uv_interface_addresses(&ifs, &count) == 0) {
    for (int i = 0; i < count; i++) {
      const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ifs[i].address);
      if (misc_addr_scope(sa) != MISC_SCOPE_GLOBAL) continue;
      if (sa->sa_family == AF_INET) v4 = 1;
      if (sa->sa_family == AF_INET6) v6 = 1;
    }
    uv_free_interface_addresses(ifs, count);
  }
  if (has_ipv4) *has_ipv4 = v4;
  if (has_ipv6) *has_ipv6 = v6;
  P2P_LOGI("system has ipv4(%s), has ipv6(%s)\n", v4 ? "yes" : "no", v6 ? "yes" : "no");
  return 0;
}

namespace {
// The text need not be zero-terminated, so up to 63 bytes are copied and closed with a zero for
// the parser.
int literal_of(int family, const char* s, size_t len) {
  if (!s) return 0;
  char buf[64];
  const size_t n = len < 63 ? len : 63;
  memcpy(buf, s, n);
  buf[n] = 0;
  unsigned char out[16];
  return uv_inet_pton(family, buf, out) == 0 ? 1 : 0;
}
}  // namespace

int misc_is_ipv4_literal(const char* s, size_t len) {
  return literal_of(AF_INET, s, len);
}
int misc_is_ipv6_literal(const char* s, size_t len) {
  return literal_of(AF_INET6, s, len);
}
int misc_is_ip_literal(const char* s, size_t len) {
  return misc_is_ipv4_literal(s, len) || misc_is_ipv6_literal(s, len);
}

int misc_set_nonblock(int fd, int clear) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    P2P_LOGE("get nonblock failed\n");
    return -1;
  }
  // Starts from the current flags so that the other status flags of the descriptor survive.
  const int want = clear ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, want) < 0) {
    P2P_LOGE("set nonblock failed\n");
    return -1;
  }
  return 0;
}

// Serves as a uv_close callback, so the handle must come from malloc or calloc.
void vexo_p2p_misc_release_uv_handle(uv_handle_t* handle) {
  free(handle);
}

void misc_hex_dump(const char* prefix, const void* data, size_t len) {
  char line[1024];
  int pos = snprintf(line, sizeof line, "%s", prefix ? prefix : "");
  if (pos < 0) return;
  if (pos > 1023) pos = 1023;
  const auto* b = static_cast<const unsigned char*>(data);
  // Each byte takes three characters. With an empty prefix 341 bytes fit, and the rest of the data
  // is left out.
  for (size_t i = 0; b && i < len && pos + 3 <= 1023; i++)
    pos += snprintf(line + pos, sizeof line - pos, " %02hhx", b[i]);
  P2P_LOGT("%s\n", line);
}

uv_getaddrinfo_t* misc_lookup_start(uv_loop_t* loop, const char* host, const char* service,
                                    int family, int socktype, uv_getaddrinfo_cb cb, void* data) {
  auto* req = static_cast<uv_getaddrinfo_t*>(calloc(1, sizeof(uv_getaddrinfo_t)));
  if (!req) return nullptr;
  req->data = data;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  if (uv_getaddrinfo(loop, req, cb, host, service, &hints) != 0) {
    free(req);
    return nullptr;
  }
  return req;
}
