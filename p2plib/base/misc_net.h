// Address scope, IP-stack probing, literal tests and small socket helpers of the library.
#pragma once
#include <sys/socket.h>
#include <uv.h>
#include <cstddef>

enum {
  MISC_SCOPE_LOOPBACK = 1,
  MISC_SCOPE_LINK_LOCAL = 2,
  MISC_SCOPE_UNSPECIFIED = 3,
  MISC_SCOPE_GLOBAL = 4
};

int misc_addr_scope(const struct sockaddr* addr);
int misc_check_ip_stack(int* has_ipv4, int* has_ipv6);
int misc_is_ipv4_literal(const char* s, size_t len);
int misc_is_ipv6_literal(const char* s, size_t len);
int misc_is_ip_literal(const char* s, size_t len);
int misc_set_nonblock(int fd, int clear);
extern "C" void vexo_p2p_misc_release_uv_handle(uv_handle_t* handle);
void misc_hex_dump(const char* prefix, const void* data, size_t len);
// Starts an asynchronous name look-up on the loop; the heap-owned request carries `data`.
// Null (and nothing started) when it cannot begin; the callback frees the request.
uv_getaddrinfo_t* misc_lookup_start(uv_loop_t* loop, const char* host, const char* service,
                                    int family, int socktype, uv_getaddrinfo_cb cb, void* data);
