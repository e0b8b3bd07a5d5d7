// The RTC context: init and its clamps, the worker, async, MQTT and LAN threads, the control pipe
// and queues.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/rtc/rtc_internal.h"

// Sets up the library's single context, runs its four threads and takes it down again. Other
// threads queue a message on ctx->incoming and send one byte to a loopback UDP socket, which pulls
// the worker out of uv_run; each worker round then handles the queued messages and runs the loop.
// The async thread keeps a certificate in stock and passes upload text to the log callback, while
// the MQTT and LAN threads each block on a queue of outgoing signaling. Shutdown has to set quit,
// close the queues and wake the worker before it joins, and only then free the context.
rtc_ctx_t* g_ctx = nullptr;

namespace {

constexpr const char* kBuildDate = "Nov 20 2020";
constexpr const char* kBuildTime = "16:00:00";
constexpr uint32_t kMaxBuffer = 819200;
constexpr uint32_t kFloorWide = 512000;  // channels 1 and 3 carry media
constexpr uint32_t kFloor = 51200;
constexpr uint32_t kBitrateMin = 600, kBitrateMax = 4000;
constexpr int kThreadMsgMax = 65536;
constexpr int kUploadMax = 8192;
// The threads' 128 KiB stacks; sanitizer builds need more room for the same frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStack = 128 * 1024 * 8;
#else
constexpr size_t kStack = 128 * 1024;
#endif

// Guards g_ctx. Init and deinit hold it for their whole run, so they cannot overlap, and ctx_get
// waits until they finish.
std::mutex g_init_mu;

// Raises to the floor first, then cuts at the maximum: with floor 51200, 0 becomes 51200 and
// 1000000 becomes 819200. A floor above kMaxBuffer would lose to it.
uint32_t clamp_buffer(uint32_t v, uint32_t floor) {
  return std::min(std::max(v, floor), kMaxBuffer);
}

void on_pipe_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  auto* ctx = static_cast<rtc_ctx_t*>(h->data);
  *buf = uv_buf_init(ctx->pipe_buf, sizeof ctx->pipe_buf);
}

void on_pipe_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr*, unsigned) {
  auto* ctx = static_cast<rtc_ctx_t*>(h->data);
  if (!ctx || nread >= 0) return;  // the bytes only wake the loop
  P2P_LOGE("pipe socket recv eof or error, %d(%s)\n", static_cast<int>(nread),
           uv_strerror(static_cast<int>(nread)));
  // The socket is not replaced inside its own callback; the flag makes pipe_prepare do it at the
  // start of the next worker round.
  ctx->pipe_recreate = true;
}

// Firing is all this timer is for: its 200 ms repeat makes a blocked UV_RUN_ONCE return, so the
// worker looks at quit and its queue even when no wake-up byte arrives.
void on_loop_timer(uv_timer_t*) {}

// Makes sure the loop has a receiving socket, and returns early when one is in place. After a
// failure pipe_handle stays null, so the next worker round tries again.
void pipe_prepare(rtc_ctx_t* ctx) {
  if (ctx->pipe_recreate && ctx->pipe_handle) {
    uv_udp_recv_stop(ctx->pipe_handle);
    uv_close(reinterpret_cast<uv_handle_t*>(ctx->pipe_handle), vexo_p2p_misc_release_uv_handle);
    ctx->pipe_handle = nullptr;
  }
  if (ctx->pipe_handle) return;
  auto* h = static_cast<uv_udp_t*>(calloc(1, sizeof(uv_udp_t)));
  if (!h || uv_udp_init(&ctx->loop, h) != 0) {
    // Until uv_udp_init succeeds the memory can be freed directly. After that the loop knows the
    // handle, so it has to go through uv_close and be released in the callback.
    free(h);
    return;
  }
  h->data = ctx;
  sockaddr_in a{};
  // Port 0 lets the kernel choose a free port, which uv_udp_getsockname reads back below for the
  // senders.
  uv_ip4_addr("127.0.0.1", 0, &a);
  if (uv_udp_bind(h, reinterpret_cast<sockaddr*>(&a), 0) != 0 ||
      uv_udp_recv_start(h, on_pipe_alloc, on_pipe_recv) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(h), vexo_p2p_misc_release_uv_handle);
    return;
  }
  ctx->pipe_handle = h;
  sockaddr_storage ss{};
  int len = sizeof ss;
  uv_udp_getsockname(h, reinterpret_cast<sockaddr*>(&ss), &len);
  // Wake-ups read the address from other threads, so address and flag change together under
  // pipe_mu.
  std::lock_guard<std::mutex> lk(ctx->pipe_mu);
  ctx->pipe_addr = ss;
  ctx->pipe_addr_set = true;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  char ip[32];
  inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
  P2P_LOGI("pipe addr: %s:%d\n", ip, ntohs(sin->sin_port));
  ctx->pipe_recreate = false;
}

void pipe_close(rtc_ctx_t* ctx) {
  std::lock_guard<std::mutex> lk(ctx->pipe_mu);
  if (ctx->pipe_fd >= 0) close(ctx->pipe_fd);
  ctx->pipe_fd = -1;
  if (ctx->pipe_handle) {
    uv_udp_recv_stop(ctx->pipe_handle);
    uv_close(reinterpret_cast<uv_handle_t*>(ctx->pipe_handle), vexo_p2p_misc_release_uv_handle);
    ctx->pipe_handle = nullptr;
  }
}

// Names a message by its type and session id: the text itself may hold credentials.
void log_incoming(int topic, const uint8_t* msg, int len) {
  // Text that is not JSON gives a null root. The cJSON lookups and type tests accept null, so the
  // message is still logged, with ? and - in place of the names.
  cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(msg), static_cast<size_t>(len));
  const cJSON* hdr = cJSON_GetObjectItem(root, "header");
  const cJSON* type = cJSON_GetObjectItem(hdr, "type");
  const cJSON* sid = cJSON_GetObjectItem(hdr, "sessionid");
  const cJSON* cmd = cJSON_GetObjectItem(root, "cmd");
  P2P_LOGI("ctx process incomming msg: topic(%d), %d bytes, type %s, session %s\n", topic, len,
           cJSON_IsString(type)  ? type->valuestring
           : cJSON_IsString(cmd) ? cmd->valuestring
                                 : "?",
           cJSON_IsString(sid) ? sid->valuestring : "-");
  cJSON_Delete(root);
}

void drain_incoming(rtc_ctx_t* ctx) {
  // Runs until the queue is empty, so it does not matter how many messages one wake-up byte stands
  // for.
  for (;;) {
    int topic = 0;
    // Items are taken whole (the queue refuses anything larger than this buffer).
    int len = MSG_QUEUE_MAX_ITEM;
    const int r = msg_queue_try_pop(ctx->incoming, &topic, ctx->incoming_buf, &len);
    if (r < 0 || (r == 0 && len == MSG_QUEUE_MAX_ITEM)) break;  // closed or empty
    if (len <= 0) continue;
    // The buffer is one byte longer than the largest item, so the terminator fits even after a
    // full one.
    ctx->incoming_buf[len] = 0;
    log_incoming(topic, ctx->incoming_buf, len);
    const char* text = reinterpret_cast<const char*>(ctx->incoming_buf);
    cJSON* root = cJSON_ParseWithLength(text, static_cast<size_t>(len));
    if (topic == RTC_TOPIC_SIGNALING) {
      if (!root)
        P2P_LOGE("invalid webrtc signaling: not a json (%d bytes)\n", len);
      else
        ctx_process_signaling_msg(ctx, root, text);
    } else if (topic == RTC_TOPIC_CONTROL) {
      if (!root)
        P2P_LOGE("invalid control msg: not a json (%d bytes)\n", len);
      else
        ctx_process_control_msg(ctx, root);
    }
    cJSON_Delete(root);
  }
}

void* worker_task(void* arg) {
  auto* ctx = static_cast<rtc_ctx_t*>(arg);
  pthread_setname_np(pthread_self(), "vexo_p2p");
  ctx->timer = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
  if (!ctx->timer || uv_timer_init(&ctx->loop, ctx->timer) != 0) {
    P2P_LOGE("worker: loop timer failed\n");
    free(ctx->timer);
    ctx->timer = nullptr;
    return nullptr;
  }
  uv_timer_start(ctx->timer, on_loop_timer, 0, 200);
  while (!ctx->quit.load()) ctx_worker_iteration(ctx, UV_RUN_ONCE);
  return nullptr;
}

void* async_task(void* arg) {
  auto* ctx = static_cast<rtc_ctx_t*>(arg);
  prctl(PR_SET_NAME, "vexo_p2p_async_task");  // the kernel keeps 15 characters
  char version[128];
  snprintf(version, sizeof version, "{\"vexo_p2p_sdk_version\":\"%s, %s %s\"}",
           VEXO_P2P_SDK_VERSION, kBuildDate, kBuildTime);
  msg_queue_post(ctx->upload, RTC_TOPIC_UPLOAD, version, static_cast<int>(strlen(version)));
  while (!ctx->quit.load()) {
    // Sleeps only when no item was taken, so a backlog is worked through without pauses.
    if (ctx_async_step(ctx) == 0) usleep(200 * 1000);
  }
  return nullptr;
}

// Shared body of the MQTT and LAN threads. It does not test quit: closing the queue in
// stop_threads makes the blocking pop return a negative value, and that ends the loop.
void* out_task(rtc_ctx_t* ctx, msg_queue* q, int path) {
  // Popped whole: an item longer than the limit is dropped, not split into pieces.
  auto* item = static_cast<char*>(malloc(MSG_QUEUE_MAX_ITEM + 1));
  if (!item) return nullptr;
  for (;;) {
    int topic = 0, len = MSG_QUEUE_MAX_ITEM;
    if (msg_queue_wait_pop(q, &topic, item, &len) < 0) {
      P2P_LOGE("%s task quit\n", path == RTC_PATH_LAN ? "lan" : "mqtt");
      break;
    }
    // The limit itself is refused: 65535 bytes pass, 65536 do not.
    if (len >= kThreadMsgMax) {
      P2P_LOGE("%s msg too large: %d\n", path == RTC_PATH_LAN ? "lan" : "mqtt", len);
      continue;
    }
    item[len] = 0;
    ctx_dispatch_outgoing_signaling(ctx, item, path);
  }
  free(item);
  return nullptr;
}

void* mqtt_task(void* arg) {
  prctl(PR_SET_NAME, "vexo_p2p_mqtt_task");
  auto* ctx = static_cast<rtc_ctx_t*>(arg);
  return out_task(ctx, ctx->mqtt_out, RTC_PATH_MQTT);
}

void* lan_task(void* arg) {
  prctl(PR_SET_NAME, "vexo_p2p_lan_task");
  auto* ctx = static_cast<rtc_ctx_t*>(arg);
  return out_task(ctx, ctx->lan_out, RTC_PATH_LAN);
}

bool start_thread(pthread_t* t, void* (*fn)(void*), rtc_ctx_t* ctx, const char* what) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    P2P_LOGE("pthread_attr_init failed, errno = %d, errstr = %s\n", errno, strerror(errno));
    return false;
  }
  if (pthread_attr_setstacksize(&attr, kStack) != 0) {
    P2P_LOGE("pthread_attr_setstacksize failed, errno = %d, errstr = %s\n", errno, strerror(errno));
    pthread_attr_destroy(&attr);
    return false;
  }
  const int r = pthread_create(t, &attr, fn, ctx);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    P2P_LOGE("create %s thread failed, errno = %d, errstr = %s\n", what, r, strerror(r));
    return false;
  }
  return true;
}

// Seeds the random generator, starts SRTP and makes the first DTLS identity. On failure it returns
// -1 and cleans up nothing itself; both callers then run ctx_release.
int crypto_init(rtc_ctx_t* ctx) {
  mbedtls_entropy_init(&ctx->entropy);
  mbedtls_ctr_drbg_init(&ctx->drbg);
  const int r = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy, nullptr, 0);
  if (r != 0) {
    P2P_LOGE("drbg seed failed! mbedtls_ctr_drbg_seed returned %d\n", r);
    return -1;
  }
  if (srtp_init() != srtp_err_status_ok) {
    P2P_LOGE("vexo p2p rtc init: srtp_init\n");
    return -1;
  }
  ctx->srtp_up = true;
  ctx->current_cert = static_cast<misc_dtls_identity*>(calloc(1, sizeof(misc_dtls_identity)));
  if (!ctx->current_cert) return -1;
  misc_dtls_identity* c = ctx->current_cert;
  // The lengths go in as buffer sizes and are updated by the calls. The chain below depends on its
  // order: the certificate is made from the key, and the fingerprint from the certificate.
  c->key_len = sizeof c->key;
  c->cert_len = sizeof c->cert;
  if (misc_gen_ec_key(c->key, &c->key_len) != 0 ||
      misc_gen_self_signed_cert(c->key, c->key_len, c->cert, &c->cert_len) != 0 ||
      misc_cert_fingerprint("sha-256", c->cert, c->cert_len, c->fingerprint,
                            sizeof c->fingerprint) != 0)
    return -1;
  return 0;
}

// Uses new and not calloc because the context holds C++ members such as mutexes, whose
// constructors must run. vexo_p2p_rtc_init tests the queues and the buffer before it starts a
// thread.
rtc_ctx_t* ctx_alloc(const vexo_p2p_rtc_opt_t* opt) {
  auto* ctx = new (std::nothrow) rtc_ctx_t;
  if (!ctx) return nullptr;
  uv_loop_init(&ctx->loop);
  ctx_init_options(ctx, opt);
  ctx->incoming = msg_queue_create();
  ctx->upload = msg_queue_create();
  ctx->cert_pool = msg_queue_create();
  ctx->mqtt_out = msg_queue_create();
  ctx->lan_out = msg_queue_create();
  ctx->incoming_buf = static_cast<uint8_t*>(malloc(MSG_QUEUE_MAX_ITEM + 1));
  return ctx;
}

// Frees what ctx_alloc and crypto_init made; the threads are gone.
void ctx_release(rtc_ctx_t* ctx) {
  if (ctx->srtp_up) srtp_shutdown();
  mbedtls_ctr_drbg_free(&ctx->drbg);
  mbedtls_entropy_free(&ctx->entropy);
  {
    std::lock_guard<std::mutex> lk(ctx->sessions_mu);
    for (rtc_session_t* s : ctx->sessions) rtc_session_free(s);
    ctx->sessions.clear();
  }
  for (msg_queue* q : {ctx->incoming, ctx->upload, ctx->cert_pool, ctx->mqtt_out, ctx->lan_out})
    msg_queue_destroy(q);
  pipe_close(ctx);
  if (ctx->timer) {
    uv_timer_stop(ctx->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(ctx->timer), vexo_p2p_misc_release_uv_handle);
  }
  // Let pending close callbacks run, then close the loop.
  uv_run(&ctx->loop, UV_RUN_NOWAIT);
  // uv_loop_close refuses a loop that still has handles, so those left open are closed here, and
  // the full run after it lets their closing finish.
  uv_walk(
      &ctx->loop,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  uv_run(&ctx->loop, UV_RUN_DEFAULT);
  uv_loop_close(&ctx->loop);
  free(ctx->current_cert);
  free(ctx->incoming_buf);
  delete ctx;
}

// Quit is set first so that a thread which wakes can see it. Closing the queues frees the MQTT and
// LAN threads from their blocking pops, the wake-up byte frees the worker from uv_run, and the
// async thread tests quit after its 200 ms nap. Joining before these steps could wait forever.
void stop_threads(rtc_ctx_t* ctx) {
  ctx->quit = 1;
  for (msg_queue* q : {ctx->cert_pool, ctx->upload, ctx->incoming, ctx->mqtt_out, ctx->lan_out})
    msg_queue_close(q);
  ctx_worker_thread_wakeup(ctx);
  if (ctx->worker_started) pthread_join(ctx->worker, nullptr);
  if (ctx->async_started) pthread_join(ctx->async, nullptr);
  if (ctx->mqtt_started) pthread_join(ctx->mqtt, nullptr);
  if (ctx->lan_started) pthread_join(ctx->lan, nullptr);
}

}  // namespace

bool pipe_client(rtc_ctx_t* ctx);

rtc_ctx_t* ctx_get() {
  std::lock_guard<std::mutex> lk(g_init_mu);
  return g_ctx;
}

void ctx_init_options(rtc_ctx_t* ctx, const vexo_p2p_rtc_opt_t* opt) {
  ctx->opt = *opt;
  vexo_p2p_rtc_opt_t& o = ctx->opt;
  // The id is copied from a caller's array that may be full to the end, so the last byte is forced
  // to zero.
  o.local_id[sizeof o.local_id - 1] = 0;
  if (o.max_channel_number > VEXO_P2P_RTC_MAX_CHANNELS)
    o.max_channel_number = VEXO_P2P_RTC_MAX_CHANNELS;
  if (o.max_session_number > VEXO_P2P_RTC_MAX_SESSIONS)
    o.max_session_number = VEXO_P2P_RTC_MAX_SESSIONS;
  for (uint32_t i = 0; i < VEXO_P2P_RTC_MAX_CHANNELS; i++) {
    if (i < o.max_channel_number) {
      // Asking for 2 channels gives channel 0 a floor of 51200 and channel 1 a floor of 512000,
      // and sets the sizes of the rest to 0.
      const uint32_t floor = (i == 1 || i == 3) ? kFloorWide : kFloor;
      o.max_send_buffer_size[i] = clamp_buffer(o.max_send_buffer_size[i], floor);
      o.max_recv_buffer_size[i] = clamp_buffer(o.max_recv_buffer_size[i], floor);
    } else {
      o.max_send_buffer_size[i] = 0;
      o.max_recv_buffer_size[i] = 0;
    }
  }
  o.video_bitrate_kbps = std::min(std::max(o.video_bitrate_kbps, kBitrateMin), kBitrateMax);
  // The AES hooks come as a set: a partial set is not used at all.
  const vexo_p2p_rtc_aes_cb& a = o.cb.aes;
  if (a.on_create && (!a.on_destroy || !a.on_encrypt || !a.on_decrypt)) {
    P2P_LOGW("incomplete aes hooks ignored\n");
    o.cb.aes = vexo_p2p_rtc_aes_cb{};
  }
}

// Does one unit of background work. Returns 1 when an upload item was taken, even one dropped for
// its size, and 0 otherwise, which tells async_task to sleep.
int ctx_async_step(rtc_ctx_t* ctx) {
  // Keeps one identity in stock. A failed attempt is just freed; the pool is still empty then, so
  // the next step tries again.
  if (msg_queue_size(ctx->cert_pool) == 0) {
    auto* c = static_cast<misc_dtls_identity*>(calloc(1, sizeof(misc_dtls_identity)));
    if (c) {
      c->key_len = sizeof c->key;
      c->cert_len = sizeof c->cert;
      if (misc_gen_ec_key(c->key, &c->key_len) == 0 &&
          misc_gen_self_signed_cert(c->key, c->key_len, c->cert, &c->cert_len) == 0 &&
          misc_cert_fingerprint("sha-256", c->cert, c->cert_len, c->fingerprint,
                                sizeof c->fingerprint) == 0)
        msg_queue_post(ctx->cert_pool, RTC_TOPIC_CERT, c, sizeof *c);
      free(c);
    }
  }
  auto* buf = static_cast<char*>(malloc(MSG_QUEUE_MAX_ITEM + 1));
  if (!buf) return 0;
  int topic = 0, len = MSG_QUEUE_MAX_ITEM;
  const int r = msg_queue_try_pop(ctx->upload, &topic, buf, &len);
  int taken = 0;
  if (r > 0) {
    taken = 1;
    if (len >= kUploadMax) {
      P2P_LOGW("ctx process async task: log size >= 8KB, drop...\n");
    } else if (topic == RTC_TOPIC_UPLOAD) {
      buf[len] = 0;
      P2P_LOGI("ctx process async task: topic(%d), %d bytes\n", topic, len);
      if (ctx->opt.cb.log) ctx->opt.cb.log(buf, len);
    }
  }
  free(buf);
  return taken;
}

// Runs one worker round. The queue is drained before uv_run, and a message posted after the drain
// ends the wait through its wake-up byte.
void ctx_worker_iteration(rtc_ctx_t* ctx, uv_run_mode mode) {
  pipe_prepare(ctx);
  drain_incoming(ctx);
  // The new id takes over only when no session is left. Testing after the drain lets a reset
  // handled in this round take effect at once if there are none.
  if (ctx->pending_local_id[0] && ctx->session_count.load() == 0) {
    snprintf(ctx->opt.local_id, sizeof ctx->opt.local_id, "%s", ctx->pending_local_id);
    ctx->pending_local_id[0] = 0;
    // Offers for the new id are taken from here on; until now they were dropped.
    P2P_LOGI("local id reset to %s\n", ctx->opt.local_id);
  }
  // With no active handle uv_run returns 0 and UV_RUN_ONCE does not block, so the 100 ms nap keeps
  // the worker from spinning.
  if (!uv_run(&ctx->loop, mode) && mode == UV_RUN_ONCE) usleep(100 * 1000);
}

// The client socket of the pipe; pipe_mu held.
bool pipe_client(rtc_ctx_t* ctx) {
  if (ctx->pipe_fd >= 0) return true;
  ctx->pipe_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctx->pipe_fd < 0) {
    P2P_LOGE("ctx_worker_thread_wakeup: create socket failed\n");
    return false;
  }
  P2P_LOGD("ctx_worker_thread_wakeup: create pipe ofd = %ld\n", static_cast<long>(ctx->pipe_fd));
  misc_set_nonblock(ctx->pipe_fd, 0);
  return true;
}

// Can be called from any thread. Before the pipe has an address it returns silently, and a queued
// message waits for the next worker round.
void ctx_worker_thread_wakeup(rtc_ctx_t* ctx) {
  std::lock_guard<std::mutex> lk(ctx->pipe_mu);
  if (!ctx->pipe_addr_set || !pipe_client(ctx)) return;
  const char b = 0;
  // The address comes from an IPv4 bind, hence the size of sockaddr_in. EAGAIN means a full send
  // buffer, not a broken socket, so the descriptor is kept; after other errors it is closed and
  // the next wake-up opens a new one.
  if (sendto(ctx->pipe_fd, &b, 1, 0, reinterpret_cast<const sockaddr*>(&ctx->pipe_addr),
             sizeof(sockaddr_in)) < 0 &&
      errno != EAGAIN) {
    P2P_LOGE("send to pipe failed, errno (%d), errstr (%s)\n", errno, strerror(errno));
    close(ctx->pipe_fd);
    ctx->pipe_fd = -1;
  }
}

// Posts first and wakes second. The other way round, the worker could wake, find the queue empty
// and block again before the message was there. Returns -1 when the queue does not take the item.
int ctx_post_control_msg(rtc_ctx_t* ctx, const std::string& json) {
  if (msg_queue_post(ctx->incoming, RTC_TOPIC_CONTROL, json.data(),
                     static_cast<int>(json.size())) <= 0)
    return -1;
  ctx_worker_thread_wakeup(ctx);
  return 0;
}

// Makes a context without threads, to be driven through ctx_worker_iteration and ctx_async_step.
// It is not stored in g_ctx, so ctx_get does not return it; ctx_destroy_threadless frees it.
rtc_ctx_t* ctx_create_threadless(const vexo_p2p_rtc_opt_t* opt) {
  rtc_ctx_t* ctx = ctx_alloc(opt);
  if (!ctx) return nullptr;
  ctx->threaded = false;
  if (crypto_init(ctx) != 0) {
    ctx_release(ctx);
    return nullptr;
  }
  pipe_prepare(ctx);
  return ctx;
}

void ctx_destroy_threadless(rtc_ctx_t* ctx) {
  if (ctx) ctx_release(ctx);
}

// While a context exists, another call returns 0 and ignores its options. On failure the threads
// already started are joined and the context is released before -1 is returned.
int vexo_p2p_rtc_init(const vexo_p2p_rtc_opt_t* opt) {
  std::lock_guard<std::mutex> lk(g_init_mu);
  if (g_ctx) return 0;
  if (!opt) return -1;
  p2p_log_set_level(P2P_LOG_INFO);
  printf("vexo p2p rtc sdk version: 0x%x, %s %s\n", VEXO_P2P_RTC_VERSION, kBuildDate, kBuildTime);
  rtc_ctx_t* ctx = ctx_alloc(opt);
  if (!ctx) return -1;
  bool ok = ctx->incoming && ctx->upload && ctx->cert_pool && ctx->mqtt_out && ctx->lan_out &&
            ctx->incoming_buf && crypto_init(ctx) == 0;
  if (ok) {
    // The pipe's address is known before the first wake-up, and its client socket lives where the
    // library was started, whichever thread (or network namespace) wakes the worker later.
    pipe_prepare(ctx);
    {
      std::lock_guard<std::mutex> plk(ctx->pipe_mu);
      pipe_client(ctx);
    }
    // The chain stops at the first thread that fails, and each flag records its own result. If the
    // MQTT thread does not start, stop_threads joins just the worker and async threads.
    ok = (ctx->worker_started = start_thread(&ctx->worker, worker_task, ctx, "worker")) &&
         (ctx->async_started = start_thread(&ctx->async, async_task, ctx, "async worker")) &&
         (ctx->mqtt_started = start_thread(&ctx->mqtt, mqtt_task, ctx, "signaling mqtt worker")) &&
         (ctx->lan_started = start_thread(&ctx->lan, lan_task, ctx, "signaling lan"));
    if (!ok) stop_threads(ctx);
  }
  if (!ok) {
    ctx_release(ctx);
    return -1;
  }
  // Stored only after all four threads have started, so ctx_get does not hand out a half-built
  // context.
  g_ctx = ctx;
  return 0;
}

int vexo_p2p_rtc_deinit(void) {
  printf("deinit\n");
  std::lock_guard<std::mutex> lk(g_init_mu);
  if (!g_ctx) return 0;
  rtc_ctx_t* ctx = g_ctx;
  // The threads use the queues, the loop and the session list, so they must be gone before
  // ctx_release frees these.
  stop_threads(ctx);
  {
    std::lock_guard<std::mutex> llk(ctx->listen_mu);
    ctx->listen.clear();
    // The wait conditions in listen and connect test quit, which stop_threads has set by now, so
    // this notify ends their waits.
    ctx->listen_cv.notify_all();
  }
  ctx_release(ctx);
  g_ctx = nullptr;
  return 0;
}

uint32_t vexo_p2p_rtc_get_version(void) {
  return VEXO_P2P_RTC_VERSION;
}

int vexo_p2p_rtc_get_skill(void) {
  return 3;
}
