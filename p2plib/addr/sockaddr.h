// The library's transport address: family plus the operating system's socket address.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

struct addrinfo;

enum { VEXO_P2P_AF_NONE = 0, VEXO_P2P_AF_INET = 2, VEXO_P2P_AF_INET6 = 10 };
enum { VEXO_P2P_PRINT_PORT = 1, VEXO_P2P_PRINT_BRACKETS = 2 };

struct vexo_p2p_sockaddr {
  uint16_t family;  // 2 IPv4, 10 IPv6, 0 none
  uint16_t pad;
  union {
    struct sockaddr sa;
    struct sockaddr_in ipv4;
    struct sockaddr_in6 ipv6;
  } addr;  // network byte order
};

int vexo_p2p_sockaddr_from_os(vexo_p2p_sockaddr* out, const struct sockaddr* os);
int vexo_p2p_sockaddr_to_os(const vexo_p2p_sockaddr* a, struct sockaddr_storage* os);
// Numeric text only: a "." means IPv4, else a ":" means IPv6; 0 on success, -1 otherwise.
int vexo_p2p_sockaddr_parse(vexo_p2p_sockaddr* out, const char* text, uint16_t port);
int vexo_p2p_sockaddr_has_addr(const vexo_p2p_sockaddr* a);
int vexo_p2p_sockaddr_len(const vexo_p2p_sockaddr* a);
const struct sockaddr* vexo_p2p_sockaddr_os_ptr(const vexo_p2p_sockaddr* a);
void vexo_p2p_sockaddr_set_port(vexo_p2p_sockaddr* a, uint16_t port);
// The first IPv6 address of a finished name look-up, with `port`; false when there is none.
bool vexo_p2p_sockaddr_first_ipv6(vexo_p2p_sockaddr* out, int status, const struct addrinfo* res,
                                  uint16_t port);
uint16_t vexo_p2p_sockaddr_get_port(const vexo_p2p_sockaddr* a);
// Prints into buf (always NUL-terminated); returns the text.
char* vexo_p2p_sockaddr_print(const vexo_p2p_sockaddr* a, char* buf, size_t size, int flags);
int vexo_p2p_sockaddr_equal(const vexo_p2p_sockaddr* a, const vexo_p2p_sockaddr* b);
void vexo_p2p_sockaddr_copy(vexo_p2p_sockaddr* dst, const vexo_p2p_sockaddr* src);
int vexo_p2p_sockaddr_nat64_synth(vexo_p2p_sockaddr* out, const vexo_p2p_sockaddr* ipv4,
                                  const vexo_p2p_sockaddr* prefix);
// 1 when ipv6 ends with the address of ipv4; with a prefix, its first 12 bytes must match too.
int vexo_p2p_sockaddr_is_nat64_of(const vexo_p2p_sockaddr* ipv6, const vexo_p2p_sockaddr* ipv4,
                                  const vexo_p2p_sockaddr* prefix = nullptr);
// Address text in a per-thread 100-byte buffer; null on failure.
const char* vexo_p2p_sockaddr_ntoa(const vexo_p2p_sockaddr* a);
