// TCP half of a relay socket: connect (or resolve the relay's name to IPv6 first), stream writes,
// and reads reassembled into whole relay messages.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/relay/relay_sock.h"
#include "p2plib/relay/relay_tlv.h"

namespace {

// One queued write, with its bytes in the same allocation as the request. req has to stay the
// first member: on_written casts the uv_write_t it gets back to write_req and frees the whole
// block.
struct write_req {
  uv_write_t req;
  int len;
  uint8_t data[];
};

relay_sock* owner_of(uv_stream_t* h) {
  return h ? static_cast<relay_sock*>(h->data) : nullptr;
}

void on_connected(uv_connect_t* req, int status) {
  relay_sock* s = owner_of(req->handle);
  free(req);
  if (!s) return;  // the socket went away while connecting
  s->connect_req = nullptr;
  if (status < 0) {
    P2P_LOGE("connect to tcp server failed: %d, %s\n", status, uv_strerror(status));
    s->connect_status = -1;
  } else {
    P2P_LOGI("connect to tcp server [%s:%d] success\n", s->cfg.host, s->cfg.port);
    s->connect_status = 1;
    s->info.connect_time = misc_get_time_ms();
    if (relay_tcp_read(s, 1) != 0) P2P_LOGE("start tcp read failed: , %d\n", -1);
  }
  relay_sock_run(s);
}

int start_connect(relay_sock* s, const sockaddr* to) {
  s->connect_req = static_cast<uv_connect_t*>(calloc(1, sizeof(uv_connect_t)));
  if (!s->connect_req) return -1;
  int r = uv_tcp_connect(s->connect_req, s->tcp, to, on_connected);
  if (r) {
    P2P_LOGE("connect to tcp server failed: %d, %s\n", r, uv_strerror(r));
    // uv_tcp_connect refused the request, so on_connected will not run for it and it is freed
    // here; after a successful call on_connected frees it.
    free(s->connect_req);
    s->connect_req = nullptr;
    return -1;
  }
  uv_os_fd_t fd;
  r = uv_fileno(reinterpret_cast<uv_handle_t*>(s->tcp), &fd);
  if (r) {
    P2P_LOGE("invalid tcp fileno, ret = %d, %d\n", r, -1);
    return -1;
  }
  s->fd = fd;
  P2P_LOGI("tcp socket create, fd = %d\n", s->fd);
  return 0;
}

// relay_tcp_connect has already returned by now, so a failed lookup or connect is reported through
// connect_status and a run of the state machine.
void on_resolved(relay_sock* s, const sockaddr* addr) {
  if (!addr || start_connect(s, addr) != 0) {
    s->connect_status = -1;
    relay_sock_run(s);
  }
}

void on_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* s = static_cast<relay_sock*>(h->data);
  *buf = uv_buf_init(reinterpret_cast<char*>(s->rbuf), RELAY_TCP_READ);
}

// A stream error can come in any phase, so all three statuses are set to -1 and reading stops
// before the state machine looks at them.
void fail_stream(relay_sock* s) {
  s->connect_status = s->response_status = s->complete_status = -1;
  relay_tcp_read(s, 0);
  relay_sock_run(s);
}

enum DrainResult { DRAINED, TOO_LONG, GONE };

// Hands every whole message at the front of the assembly buffer on.
DrainResult drain(relay_sock* s) {
  while (s->asm_len >= ROOT_TLV_HEADER) {
    uint16_t type, length;
    root_tlv_get_header(s->asm_buf, &type, &length);
    const int whole = ROOT_TLV_HEADER + length;
    // Such a message could never be completed: the buffer would fill, room in on_read would be 0
    // and its loop would not advance. A length of 4092 gives 4096 with the header and still fits.
    if (whole > RELAY_ASSEMBLY) {
      P2P_LOGE("relay message of %d bytes exceeds the %d-byte assembly buffer\n", whole,
               RELAY_ASSEMBLY);
      return TOO_LONG;
    }
    if (s->asm_len < whole) break;
    if (type == ROOT_TLV_HANDSHAKE || type == ROOT_TLV_HEARTBEAT) {
      relay_sock_on_control(s, s->asm_buf, whole);
    } else if (s->complete_status == 1) {
      int n = 0;
      const uint8_t* d =
          relay_session_decode_data(&s->rs, s->asm_buf, static_cast<size_t>(whole), &n);
      if (!d) {
        P2P_LOGE("decode tcp in kcp fail\n");
      } else if (s->cfg.on_data) {
        // The flag lives on this stack frame, so it can be read after the callback has destroyed
        // s, when s->gone itself is out of reach.
        bool gone = false;
        s->gone = &gone;
        s->cfg.on_data(s, d, n);
        if (gone) return GONE;
        s->gone = nullptr;
      }
    }
    s->asm_len -= whole;
    // Moves the rest to the front so that asm_buf starts at a message header again. With 10 bytes
    // held and a whole of 8, 2 stay and wait for more.
    std::memmove(s->asm_buf, s->asm_buf + whole, static_cast<size_t>(s->asm_len));
  }
  return DRAINED;
}

void on_read(uv_stream_t* h, ssize_t n, const uv_buf_t*) {
  relay_sock* s = owner_of(h);
  // libuv uses n == 0 for nothing to read at the moment, not for the end of the stream.
  if (!s || n == 0) return;
  if (n < 0) {
    P2P_LOGE("tcp socket %d recv EOF or Error: %d(%s)\n", s->fd, static_cast<int>(n),
             uv_strerror(static_cast<int>(n)));
    fail_stream(s);
    return;
  }
  P2P_LOGT("tcp socket <<< [%4d]\n", static_cast<int>(n));
  // Append only what fits, hand on the whole messages, and go on with the rest of the read.
  size_t used = 0;
  while (used < static_cast<size_t>(n)) {
    // Never 0 here, since drain leaves less than one whole message of at most 4096 bytes. With
    // 4000 bytes held of a 4050-byte message and 1024 read, 96 are taken first; drain leaves 46
    // and the other 928 follow.
    const size_t room = RELAY_ASSEMBLY - static_cast<size_t>(s->asm_len);
    const size_t take = std::min(room, static_cast<size_t>(n) - used);
    std::memcpy(s->asm_buf + s->asm_len, s->rbuf + used, take);
    s->asm_len += static_cast<int>(take);
    used += take;
    const DrainResult r = drain(s);
    if (r == GONE) return;  // destroyed from the data callback: touch nothing of it
    if (r == TOO_LONG) {
      fail_stream(s);
      return;
    }
  }
}

void on_written(uv_write_t* req, int status) {
  auto* w = reinterpret_cast<write_req*>(req);
  relay_sock* s = owner_of(req->handle);
  if (s) {
    s->pending -= w->len;
    if (status < 0) {
      P2P_LOGE("tcp socket write failed\n");
      s->write_failed = 1;
    } else {
      P2P_LOGT("tcp socket >>> [%4d]\n", w->len);
    }
  }
  free(w);
}

}  // namespace

int relay_tcp_connect(relay_sock* s) {
  s->tcp = static_cast<uv_tcp_t*>(calloc(1, sizeof(uv_tcp_t)));
  if (!s->tcp) {
    P2P_LOGE("malloc & memset(0) uv_tcp_t failed\n");
    return -1;
  }
  if (uv_tcp_init(s->cfg.loop, s->tcp) != 0) {
    // A handle that was not initialized cannot go through uv_close, so it is freed directly.
    // Failures further down leave s->tcp set for relay_tcp_close.
    free(s->tcp);
    s->tcp = nullptr;
    return -1;
  }
  s->tcp->data = s;
  uv_tcp_nodelay(s->tcp, 1);
  if (!s->cfg.ipv6) {
    sockaddr_in any, to;
    uv_ip4_addr("0.0.0.0", 0, &any);
    int r = uv_tcp_bind(s->tcp, reinterpret_cast<sockaddr*>(&any), 0);
    if (r) {
      P2P_LOGE("uv_tcp_bind IPV4 failed, ret = %d, %s\n", r, uv_strerror(r));
      return -1;
    }
    if (uv_ip4_addr(s->cfg.host, s->cfg.port, &to) != 0) return -1;
    vexo_p2p_sockaddr_from_os(&s->server, reinterpret_cast<sockaddr*>(&to));
    P2P_LOGI("connect to %s @ %lld\n", s->cfg.host, static_cast<long long>(misc_get_time_ms()));
    return start_connect(s, reinterpret_cast<sockaddr*>(&to));
  }
  sockaddr_in6 any6;
  uv_ip6_addr("::", 0, &any6);
  int r = uv_tcp_bind(s->tcp, reinterpret_cast<sockaddr*>(&any6), 0);
  if (r) {
    P2P_LOGE("uv_tcp_bind IPV6 failed, ret = %d, %s\n", r, uv_strerror(r));
    return -1;
  }
  return relay_sock_resolve(s, SOCK_STREAM, on_resolved);
}

int relay_tcp_write(relay_sock* s, const uint8_t* data, int len) {
  if (!s->tcp || len <= 0) return 1004;
  auto* w = static_cast<write_req*>(malloc(sizeof(write_req) + static_cast<size_t>(len)));
  if (!w) return -1;
  w->len = len;
  // uv_write works asynchronously, so the caller's bytes are copied and kept until on_written.
  std::memcpy(w->data, data, static_cast<size_t>(len));
  uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(w->data), static_cast<unsigned>(len));
  const int r = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(s->tcp), &b, 1, on_written);
  if (r) {
    P2P_LOGE("tcp socket write failed\n");
    s->write_failed = 1;
    free(w);
    return r;
  }
  s->pending += len;
  return 0;
}

int relay_tcp_read(relay_sock* s, int on) {
  if (!s || !s->tcp) return -1;
  // on is compared with the stored value, so it has to be exactly 0 or 1; a repeated call changes
  // nothing.
  if (on == s->reading) return 0;
  auto* st = reinterpret_cast<uv_stream_t*>(s->tcp);
  const int r = on ? uv_read_start(st, on_alloc, on_read) : uv_read_stop(st);
  if (r == 0) s->reading = on;
  return r;
}

// uv_close finishes later on the loop, so the handle's memory is left to its close callback. A
// pending connect_req is only forgotten here, because on_connected still runs and frees it.
void relay_tcp_close(relay_sock* s) {
  relay_sock_cancel_resolve(s);
  if (s->tcp) {
    uv_read_stop(reinterpret_cast<uv_stream_t*>(s->tcp));
    s->tcp->data = nullptr;  // pending connect and write callbacks see no owner
    uv_close(reinterpret_cast<uv_handle_t*>(s->tcp), vexo_p2p_misc_release_uv_handle);
    s->tcp = nullptr;
  }
  s->connect_req = nullptr;
}
