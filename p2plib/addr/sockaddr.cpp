/*
 * Converts between the library's tagged address and the system's socket addresses, and also
 * parses, prints, compares and NAT64-maps them. The outer family tag decides which union member
 * may be read, and is_v4 and is_v6 test it together with null, so a null or untagged input mostly
 * ends in a neutral result instead of an access. Addresses and ports stay in network order inside
 * the union; the port getter and setter convert to and from host order.
 */
#include "p2plib/addr/sockaddr.h"

#include <netdb.h>
#include <uv.h>
#include <cstdio>
#include <cstring>

#include "p2plib/base/log.h"

namespace {
bool is_v4(const vexo_p2p_sockaddr* a) {
  return a && a->family == VEXO_P2P_AF_INET;
}
bool is_v6(const vexo_p2p_sockaddr* a) {
  return a && a->family == VEXO_P2P_AF_INET6;
}
}  // namespace

// Copies the whole system structure, port included, so os must really be as long as its family
// implies. For another family the result is -1 and out is left cleared, with family none.
int vexo_p2p_sockaddr_from_os(vexo_p2p_sockaddr* out, const struct sockaddr* os) {
  if (!out || !os) return -1;
  memset(out, 0, sizeof *out);
  if (os->sa_family == AF_INET) {
    out->family = VEXO_P2P_AF_INET;
    memcpy(&out->addr.ipv4, os, sizeof(sockaddr_in));
    return 0;
  }
  if (os->sa_family == AF_INET6) {
    out->family = VEXO_P2P_AF_INET6;
    memcpy(&out->addr.ipv6, os, sizeof(sockaddr_in6));
    return 0;
  }
  return -1;
}

// The system family field comes from the union, not from the outer tag, so both must have been
// set, as from_os and parse do.
int vexo_p2p_sockaddr_to_os(const vexo_p2p_sockaddr* a, struct sockaddr_storage* os) {
  if (!a || !os) return -1;
  const int len = vexo_p2p_sockaddr_len(a);
  if (!len) return -1;
  memset(os, 0, sizeof *os);
  memcpy(os, &a->addr, len);
  return 0;
}

int vexo_p2p_sockaddr_parse(vexo_p2p_sockaddr* out, const char* text, uint16_t port) {
  if (!out || !text) return -1;
  memset(out, 0, sizeof *out);
  if (strchr(text, '.')) {
    if (uv_ip4_addr(text, port, &out->addr.ipv4) != 0) return -1;
    out->family = VEXO_P2P_AF_INET;
    return 0;
  }
  if (strchr(text, ':')) {
    if (uv_ip6_addr(text, port, &out->addr.ipv6) != 0) return -1;
    out->family = VEXO_P2P_AF_INET6;
    return 0;
  }
  return -1;
}

int vexo_p2p_sockaddr_has_addr(const vexo_p2p_sockaddr* a) {
  static const uint8_t zero[16] = {};
  if (is_v4(a)) return a->addr.ipv4.sin_addr.s_addr != 0;
  if (is_v6(a)) return memcmp(a->addr.ipv6.sin6_addr.s6_addr, zero, 16) != 0;
  return 0;
}

// Zero doubles as the sign for "no usable family", which to_os and copy rely on.
int vexo_p2p_sockaddr_len(const vexo_p2p_sockaddr* a) {
  if (is_v4(a)) return sizeof(sockaddr_in);
  if (is_v6(a)) return sizeof(sockaddr_in6);
  return 0;
}

// Points into a itself, so it lives only as long as a does; vexo_p2p_sockaddr_len gives the
// matching length for socket calls.
const struct sockaddr* vexo_p2p_sockaddr_os_ptr(const vexo_p2p_sockaddr* a) {
  return (is_v4(a) || is_v6(a)) ? &a->addr.sa : nullptr;
}

void vexo_p2p_sockaddr_set_port(vexo_p2p_sockaddr* a, uint16_t port) {
  if (is_v4(a))
    a->addr.ipv4.sin_port = htons(port);
  else if (is_v6(a))
    a->addr.ipv6.sin6_port = htons(port);
}

// 0xFFFF stands for "no family" but is also a real port number, so only the family tells the two
// apart.
uint16_t vexo_p2p_sockaddr_get_port(const vexo_p2p_sockaddr* a) {
  if (is_v4(a)) return ntohs(a->addr.ipv4.sin_port);
  if (is_v6(a)) return ntohs(a->addr.ipv6.sin6_port);
  return 0xFFFF;
}

// Brackets are added to IPv6 alone, even if the flag is set for IPv4. With both flags, 2001:db8::1
// and port 443 print as [2001:db8::1]:443. Text that does not fit in size is cut.
char* vexo_p2p_sockaddr_print(const vexo_p2p_sockaddr* a, char* buf, size_t size, int flags) {
  if (!buf || size == 0) return buf;
  buf[0] = 0;
  char text[64] = "";
  if (is_v4(a))
    uv_inet_ntop(AF_INET, &a->addr.ipv4.sin_addr, text, sizeof text);
  else if (is_v6(a))
    uv_inet_ntop(AF_INET6, &a->addr.ipv6.sin6_addr, text, sizeof text);
  else
    return buf;
  const bool brackets = is_v6(a) && (flags & VEXO_P2P_PRINT_BRACKETS);
  char port[8] = "";
  if (flags & VEXO_P2P_PRINT_PORT)
    snprintf(port, sizeof port, ":%d", vexo_p2p_sockaddr_get_port(a));
  snprintf(buf, size, "%s%s%s%s", brackets ? "[" : "", text, brackets ? "]" : "", port);
  return buf;
}

// Compares address and port only; the IPv6 scope and flow label are ignored. Two addresses without
// a family are never equal.
int vexo_p2p_sockaddr_equal(const vexo_p2p_sockaddr* a, const vexo_p2p_sockaddr* b) {
  if (!a || !b || a->family != b->family) return 0;
  if (is_v4(a))
    return a->addr.ipv4.sin_addr.s_addr == b->addr.ipv4.sin_addr.s_addr &&
           a->addr.ipv4.sin_port == b->addr.ipv4.sin_port;
  if (is_v6(a))
    return memcmp(&a->addr.ipv6.sin6_addr, &b->addr.ipv6.sin6_addr, 16) == 0 &&
           a->addr.ipv6.sin6_port == b->addr.ipv6.sin6_port;
  return 0;
}

// Copies only the bytes the family uses, so the rest of dst's union keeps its old content and
// whole structures must not be compared with memcmp.
void vexo_p2p_sockaddr_copy(vexo_p2p_sockaddr* dst, const vexo_p2p_sockaddr* src) {
  if (!dst || !src) return;
  dst->family = src->family;
  dst->pad = 0;
  const int len = vexo_p2p_sockaddr_len(src);
  if (len) memcpy(&dst->addr, &src->addr, len);
}

int vexo_p2p_sockaddr_nat64_synth(vexo_p2p_sockaddr* out, const vexo_p2p_sockaddr* ipv4,
                                  const vexo_p2p_sockaddr* prefix) {
  if (!out || !is_v4(ipv4) || !is_v6(prefix)) return -1;
  vexo_p2p_sockaddr r;
  memset(&r, 0, sizeof r);
  r.family = VEXO_P2P_AF_INET6;
  r.addr.ipv6.sin6_family = AF_INET6;
  memcpy(r.addr.ipv6.sin6_addr.s6_addr, prefix->addr.ipv6.sin6_addr.s6_addr, 12);
  memcpy(r.addr.ipv6.sin6_addr.s6_addr + 12, &ipv4->addr.ipv4.sin_addr.s_addr, 4);
  r.addr.ipv6.sin6_port = ipv4->addr.ipv4.sin_port;
  *out = r;
  return 0;
}

// Ports are not compared. A null prefix fails is_v6, which leaves only the last four bytes to
// decide.
int vexo_p2p_sockaddr_is_nat64_of(const vexo_p2p_sockaddr* ipv6, const vexo_p2p_sockaddr* ipv4,
                                  const vexo_p2p_sockaddr* prefix) {
  if (!is_v6(ipv6) || !is_v4(ipv4)) return 0;
  if (memcmp(ipv6->addr.ipv6.sin6_addr.s6_addr + 12, &ipv4->addr.ipv4.sin_addr.s_addr, 4) != 0)
    return 0;
  if (is_v6(prefix) &&
      memcmp(ipv6->addr.ipv6.sin6_addr.s6_addr, prefix->addr.ipv6.sin6_addr.s6_addr, 12) != 0)
    return 0;
  return 1;
}

// The next call on the same thread overwrites the text, so copy it before converting a second
// address.
const char* vexo_p2p_sockaddr_ntoa(const vexo_p2p_sockaddr* a) {
  thread_local char buf[100];
  int r = -1;
  if (is_v4(a))
    r = uv_inet_ntop(AF_INET, &a->addr.ipv4.sin_addr, buf, sizeof buf);
  else if (is_v6(a))
    r = uv_inet_ntop(AF_INET6, &a->addr.ipv6.sin6_addr, buf, sizeof buf);
  if (r != 0) {
    P2P_LOGI("uv_inet_ntop failed\n");
    return nullptr;
  }
  return buf;
}

// A failed look-up skips the loop, and out is untouched whenever the result is false.
bool vexo_p2p_sockaddr_first_ipv6(vexo_p2p_sockaddr* out, int status, const struct addrinfo* res,
                                  uint16_t port) {
  for (const addrinfo* ai = res; status == 0 && ai; ai = ai->ai_next) {
    P2P_LOGD("query ip, type = %d(%d)\n", ai->ai_family, AF_INET6);
    if (ai->ai_family != AF_INET6) continue;
    vexo_p2p_sockaddr_from_os(out, ai->ai_addr);
    // Must follow from_os, which overwrites the port along with the address.
    vexo_p2p_sockaddr_set_port(out, port);
    return true;
  }
  return false;
}
