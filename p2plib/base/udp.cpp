/*
 * Wraps libuv UDP handles that live on the heap. Opening allocates, binds and starts receiving,
 * and closing hands the handle to the loop, which frees it through
 * vexo_p2p_misc_release_uv_handle. libuv handles are not thread-safe, so the calls belong on the
 * loop's thread.
 */
#include "p2plib/base/udp.h"

#include <cstdlib>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"

int p2p_udp_open(uv_loop_t* loop, const vexo_p2p_sockaddr* addr, void* data, uv_alloc_cb alloc_cb,
                 uv_udp_recv_cb recv_cb, uv_udp_t** out) {
  *out = nullptr;
  auto* h = static_cast<uv_udp_t*>(calloc(1, sizeof(uv_udp_t)));
  if (!h) return UV_ENOMEM;
  int r = uv_udp_init(loop, h);
  if (r) {
    P2P_LOGE("uv_udp_init failed, ret = %d\n", r);
    // The handle never joined the loop, so a plain free is right. After a successful init it must
    // go through uv_close, as the later failures do.
    free(h);
    return r;
  }
  h->data = data;
  const sockaddr* sa = vexo_p2p_sockaddr_os_ptr(addr);
  r = sa ? uv_udp_bind(h, sa, 0) : UV_EINVAL;
  if (r) {
    P2P_LOGE("uv_udp_bind failed, ret = %d, %s\n", r, uv_strerror(r));
    uv_close(reinterpret_cast<uv_handle_t*>(h), vexo_p2p_misc_release_uv_handle);
    return r;
  }
  r = uv_udp_recv_start(h, alloc_cb, recv_cb);
  if (r) {
    P2P_LOGE("uv_udp_recv_start failed, ret = %d\n", r);
    uv_close(reinterpret_cast<uv_handle_t*>(h), vexo_p2p_misc_release_uv_handle);
    return r;
  }
  *out = h;
  return 0;
}

void p2p_udp_close(uv_udp_t* h) {
  if (!h) return;
  uv_udp_recv_stop(h);
  // Cleared before the close so that no later callback can reach the owner through the handle.
  h->data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t*>(h), vexo_p2p_misc_release_uv_handle);
}

int p2p_udp_send(uv_udp_t* h, const uint8_t* data, size_t len, const vexo_p2p_sockaddr* dst) {
  const sockaddr* sa = vexo_p2p_sockaddr_os_ptr(dst);
  if (!h || !sa) return UV_EINVAL;
  uv_buf_t b = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(data)),
                           static_cast<unsigned>(len));
  // Sends at once or fails, for example with UV_EAGAIN when the socket would block. Nothing is
  // queued, so data need not outlive the call.
  const int r = uv_udp_try_send(h, &b, 1, sa);
  return r < 0 ? r : 0;
}

int p2p_udp_local_addr(uv_udp_t* h, vexo_p2p_sockaddr* out) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (!h || uv_udp_getsockname(h, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return vexo_p2p_sockaddr_from_os(out, reinterpret_cast<sockaddr*>(&ss));
}
