#include "cloud/tls/tls_wrapper.h"
#include "cloud/mqtt/mqtt_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

#include "cloud/sdk/sdk_port.h"

namespace {

struct Plain {
    MqTransport base;
    int fd;
};

int plain_read(MqTransport* t, uint8_t* buf, int n) {
    for (;;) {
        ssize_t r = recv(((Plain*)t)->fd, buf, (size_t)n, MSG_DONTWAIT);
        if (r >= 0) return (int)r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MQ_TP_WANT;
        return -1;
    }
}

int plain_write(MqTransport* t, const uint8_t* buf, int n) {
    int done = 0;
    while (done < n) {
        ssize_t w = send(((Plain*)t)->fd, buf + done, (size_t)(n - done), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += (int)w;
    }
    return n;
}

int plain_pending(MqTransport*) { return 0; }
void plain_close(MqTransport* t) { delete (Plain*)t; }

std::mutex g_ca_mu;
std::string g_ca_file;  // empty: the cloud's own trust, as for its HTTPS calls

struct Tls {
    MqTransport base;
    int fd;
    std::mutex mu;  // one record layer: reads and writes come from different threads
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
};

int tls_send_cb(void* ctx, const unsigned char* buf, size_t len) {
    ssize_t w = send(*(int*)ctx, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return (int)w;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                         : MBEDTLS_ERR_NET_SEND_FAILED;
}

int tls_recv_cb(void* ctx, unsigned char* buf, size_t len) {
    ssize_t r = recv(*(int*)ctx, buf, len, MSG_DONTWAIT);
    if (r >= 0) return (int)r;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_READ
                                                                         : MBEDTLS_ERR_NET_RECV_FAILED;
}

int entropy_from_kernel(void*, unsigned char* out, size_t len) {
    sdk_random_bytes(out, len);
    return 0;
}

bool wait_fd(int fd, short ev, int ms) {
    struct pollfd p{fd, ev, 0};
    return poll(&p, 1, ms) > 0;
}

int tls_read(MqTransport* t, uint8_t* buf, int n) {
    Tls* s = (Tls*)t;
    std::lock_guard<std::mutex> lk(s->mu);
    int r = mbedtls_ssl_read(&s->ssl, buf, (size_t)n);
    if (r > 0) return r;
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return MQ_TP_WANT;
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    PR_ERR("__mq_recv read fail %d", r);
    return -1;
}

int tls_write(MqTransport* t, const uint8_t* buf, int n) {
    Tls* s = (Tls*)t;
    int done = 0;
    uint64_t deadline = sdk_tick_ms() + 10000;
    while (done < n) {
        int r;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            r = mbedtls_ssl_write(&s->ssl, buf + done, (size_t)(n - done));
        }
        if (r > 0) {
            done += r;
            continue;
        }
        if ((r != MBEDTLS_ERR_SSL_WANT_WRITE && r != MBEDTLS_ERR_SSL_WANT_READ) || sdk_tick_ms() > deadline) return -1;
        wait_fd(s->fd, POLLOUT, 100);
    }
    return n;
}

int tls_pending(MqTransport* t) {
    Tls* s = (Tls*)t;
    std::lock_guard<std::mutex> lk(s->mu);
    return (int)mbedtls_ssl_get_bytes_avail(&s->ssl);
}

void tls_free(Tls* s) {
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_x509_crt_free(&s->ca);
    mbedtls_ctr_drbg_free(&s->drbg);
    mbedtls_entropy_free(&s->entropy);
    delete s;
}

void tls_close(MqTransport* t) {
    Tls* s = (Tls*)t;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        mbedtls_ssl_close_notify(&s->ssl);
    }
    tls_free(s);
}

}  // namespace

MqTransport* mq_transport_plain(int fd) {
    auto* p = new (std::nothrow) Plain{{plain_read, plain_write, plain_pending, plain_close}, fd};
    return p ? &p->base : nullptr;
}

void mq_transport_set_ca_file(const char* path) {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    g_ca_file = path ? path : "";
}

MqTransport* mq_transport_tls(int fd, const char* host, uint32_t timeout_ms) {
    auto* s = new (std::nothrow) Tls;
    if (!s) return nullptr;
    s->base = {tls_read, tls_write, tls_pending, tls_close};
    s->fd = fd;
    mbedtls_ssl_init(&s->ssl);
    mbedtls_ssl_config_init(&s->conf);
    mbedtls_x509_crt_init(&s->ca);
    mbedtls_ctr_drbg_init(&s->drbg);
    mbedtls_entropy_init(&s->entropy);
    std::string ca;
    {
        std::lock_guard<std::mutex> lk(g_ca_mu);
        ca = g_ca_file;
    }
    int rc = mbedtls_ctr_drbg_seed(&s->drbg, entropy_from_kernel, nullptr, (const uint8_t*)"mqtt", 4);
    if (!rc) rc = ca.empty() ? vexo_tls_load_trust(&s->ca, host) : (mbedtls_x509_crt_parse_file(&s->ca, ca.c_str()) < 0 ? -1 : 0);
    if (!rc) rc = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT);
    if (!rc) {
        mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_ca_chain(&s->conf, &s->ca, nullptr);
        mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
        rc = mbedtls_ssl_setup(&s->ssl, &s->conf);
    }
    // The broker's name is set, so its certificate is checked against it.
    if (!rc) rc = mbedtls_ssl_set_hostname(&s->ssl, host);
    if (!rc) {
        mbedtls_ssl_set_bio(&s->ssl, &s->fd, tls_send_cb, tls_recv_cb, nullptr);
        uint64_t deadline = sdk_tick_ms() + timeout_ms;
        while ((rc = mbedtls_ssl_handshake(&s->ssl)) != 0) {
            if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) break;
            if (sdk_tick_ms() > deadline) break;
            wait_fd(fd, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, 100);
        }
    }
    if (rc) {
        PR_ERR("vexo_tls_connect error:%d", rc);
        tls_free(s);
        return nullptr;
    }
    return &s->base;
}
