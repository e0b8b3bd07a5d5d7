// IPv4 socket wrappers of the SDK side: host byte order in, negative descriptors refused.
#pragma once

#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  PROTOCOL_TCP = 0,
  PROTOCOL_UDP = 1,  // any value but 0
} UNW_PROTOCOL_TYPE;

// Side of the option setters: 0 receive, any other value send.
#define UNW_TRANS_RECV 0
#define UNW_TRANS_SEND 1

// Where a call refuses a negative descriptor it returns fd - 3000 without a system call.
#define UNW_BAD_FD(fd) ((fd)-3000)

// select with a timeout in ms (0 waits without limit); nfds below 1 gives nfds - 3000;
// a descriptor set holding an fd >= FD_SETSIZE cannot exist, nfds above it gives -1.
int32_t unw_select(int32_t nfds, fd_set* readfds, fd_set* writefds, fd_set* errorfds,
                   uint32_t timeout_ms);
// 1 when the descriptor is non-blocking, 0 when blocking, -1 for a negative fd.
int32_t unw_get_nonblock(int32_t fd);
// block 1: blocking; any other value: non-blocking. 0 or -1.
int32_t unw_set_block(int32_t fd, int32_t block);
int32_t unw_close(int32_t fd);
int32_t unw_shutdown(int32_t fd, int32_t how);
// An IPv4 socket; the descriptor or -1.
int32_t unw_socket_create(UNW_PROTOCOL_TYPE type);
int32_t unw_connect(int32_t fd, uint32_t addr, uint16_t port);
int32_t unw_connect_raw(int32_t fd, const struct sockaddr* addr, socklen_t len);
int32_t unw_bind(int32_t fd, uint32_t addr, uint16_t port);
int32_t unw_listen(int32_t fd, int32_t backlog);
// The new descriptor with the peer's address and port (outs may be NULL); -1 on failure.
int32_t unw_accept(int32_t fd, uint32_t* addr, uint16_t* port);
int32_t unw_send(int32_t fd, const void* buf, uint32_t len);
int32_t unw_sendto(int32_t fd, const void* buf, uint32_t len, uint32_t addr, uint16_t port);
int32_t unw_recv(int32_t fd, void* buf, uint32_t len);
// Receives exactly nd_size bytes: nd_size; -1 bad arguments (size < nd_size, NULL buffer);
// 0 for nd_size 0; -2 on an error, a closed peer, or when nothing arrives for the socket's
// receive timeout (5 s when none is set).
int32_t unw_recv_nd_size(int32_t fd, void* buf, uint32_t buf_size, uint32_t nd_size);
// On a count above 0 the peer's address and port (outs may be NULL).
int32_t unw_recvfrom(int32_t fd, void* buf, uint32_t len, uint32_t* addr, uint16_t* port);
int32_t unw_set_timeout(int32_t fd, int32_t ms, int32_t type);
int32_t unw_set_bufsize(int32_t fd, int32_t size, int32_t type);
int32_t unw_set_reuse(int32_t fd);
int32_t unw_disable_nagle(int32_t fd);
int32_t unw_set_broadcast(int32_t fd);
int32_t unw_set_keepalive(int32_t fd, int32_t on, uint32_t idle_s, uint32_t intr_s, uint32_t count);
// Binds to that dotted address, port 0: 0 or -1; -3000 for NULL.
int32_t unw_bind_local_ip(int32_t fd, const char* ip);
int32_t unw_set_cloexec(int32_t fd);
// Dotted text to an address in host byte order; 0xFFFFFFFF for NULL or a bad text.
uint32_t unw_str2addr(const char* ip);
// Resolves host (names through the DNS cache, dotted IPv4 directly), creates a TCP socket
// (retrying 1 s apart, retries more times), sets the send timeout and connects.
// 0 with the socket in *fd; -1 on failure with *fd set to -1.
int32_t unw_connect_host(int32_t* fd, const char* host, uint16_t port, uint32_t retries,
                         uint32_t send_timeout_ms);

#ifdef __cplusplus
}
#endif
