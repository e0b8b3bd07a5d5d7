// UDP handles of the library on its loop: open, send at once, close, local address.
#pragma once
#include <uv.h>
#include <cstddef>
#include <cstdint>

#include "p2plib/addr/sockaddr.h"

// Opens a UDP handle bound to addr and starts receiving into the owner's buffer (alloc_cb);
// 0 or the libuv error, with the quoted log lines on failure. *out is null on failure.
int p2p_udp_open(uv_loop_t* loop, const vexo_p2p_sockaddr* addr, void* data, uv_alloc_cb alloc_cb,
                 uv_udp_recv_cb recv_cb, uv_udp_t** out);
// Stops receiving and closes; the handle is freed once the loop has closed it.
void p2p_udp_close(uv_udp_t* h);
int p2p_udp_send(uv_udp_t* h, const uint8_t* data, size_t len, const vexo_p2p_sockaddr* dst);
int p2p_udp_local_addr(uv_udp_t* h, vexo_p2p_sockaddr* out);
