// TLS 1.2 client over mbedtls for the HTTP client and the MQTT connection.
#include "cloud/tls/tls_wrapper.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mbedtls/debug.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cloud/port/sdk_port.h"

extern const uint8_t g_builtin_ca_der[];
extern const size_t g_builtin_ca_der_len;

namespace {

// The five suites the device offers, in this order.
const int kCipherSuites[] = {
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,       // 0xC013
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,    // 0xC027
    MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256,          // 0x00AE
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,  // 0xC02B
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,     // 0xC009
    0,
};

constexpr int kMaxUnknownSigRetries = 8;  // -0x262E is retried, but not for ever

struct TlsModule {
  std::atomic<int> load_cert{1};
  std::atomic<int> verify_mode{MBEDTLS_SSL_VERIFY_REQUIRED};
  std::mutex mu;  // guards everything below
  std::vector<uint8_t> builtin_ca;
  std::map<std::string, std::vector<uint8_t>> host_ca;
  std::string keylog_path;
  const char* dev_uuid = nullptr;
  const char* dev_key = nullptr;
  // One DRBG for the process, seeded from the kernel's CSPRNG; mbedtls' DRBG is locked
  // internally (threading built in), the seeding is done once under mu.
  bool rng_ready = false;
  mbedtls_ctr_drbg_context drbg;
  std::once_flag rng_once;
};

TlsModule& mod() {
  static TlsModule m;
  return m;
}

thread_local int t_replacing_ca = 0;  // re-entrancy guard of cloud_replace_ca
// The last failed handshake on this thread was refused on the server's certificate (as opposed to
// a connection that broke or timed out before one was seen); vexo_tls_take_cert_refused reads it.
thread_local int t_cert_refused = 0;

struct TrustProbe {
  bool on = false;
  std::string host;
  int trusted = -1;
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first
};
thread_local TrustProbe t_probe;

int getrandom_entropy(void*, unsigned char* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(out + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int rng_setup() {
  TlsModule& m = mod();
  std::call_once(m.rng_once, [&m] {
    mbedtls_ctr_drbg_init(&m.drbg);
    static const unsigned char pers[] = "gw-tls";
    m.rng_ready =
        mbedtls_ctr_drbg_seed(&m.drbg, getrandom_entropy, nullptr, pers, sizeof(pers) - 1) == 0;
  });
  return m.rng_ready ? 0 : -1;
}

int tls_random_cb(void*, unsigned char* out, size_t len) {
  return mbedtls_ctr_drbg_random(&mod().drbg, out, len);
}

void tls_debug_cb(void*, int, const char* file, int line, const char* msg) {
  PR_TRACE("%s %d:%s", file ? file : "", line, msg);
}

int keylog_cb(void* p_expkey, const unsigned char* ms, const unsigned char*, size_t, size_t, size_t,
              const unsigned char client_random[32], const unsigned char[32],
              mbedtls_tls_prf_types) {
  const char* path = static_cast<const char*>(p_expkey);
  FILE* f = std::fopen(path, "a");
  if (!f) return 0;
  std::fprintf(f, "CLIENT_RANDOM ");
  for (int i = 0; i < 32; i++) std::fprintf(f, "%02x", client_random[i]);
  std::fprintf(f, " ");
  for (int i = 0; i < 48; i++) std::fprintf(f, "%02x", ms[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
  return 0;
}

// Handshake transport: bounded waits on the socket, independent of the caller's data phase.
int socket_send_cb(void* ctx, const unsigned char* buf, size_t len) {
  auto* h = static_cast<VEXO_TLS_HANDLE_S*>(ctx);
  ssize_t n = send(h->fd, buf, len, MSG_NOSIGNAL);
  if (n < 0) {
    PR_ERR("unw_send error ret %zd, errno %d", n, errno);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return -1;
  }
  return static_cast<int>(n);
}

int socket_recv_cb(void* ctx, unsigned char* buf, size_t len) {
  auto* h = static_cast<VEXO_TLS_HANDLE_S*>(ctx);
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(h->fd, &rfds);
  struct timeval tv {};
  tv.tv_sec = h->timeout;
  int r;
  do {
    r = select(h->fd + 1, &rfds, nullptr, nullptr, &tv);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    PR_ERR("select fail.%d", r);
    return -1;
  }
  ssize_t n = recv(h->fd, buf, len, MSG_DONTWAIT);
  if (n < 0) {
    PR_ERR("unw_recv error ret %zd, errno %d", n, errno);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    return -1;
  }
  return static_cast<int>(n);
}

// A handshake that saw the server's certificate and did not accept it: only then can a fresh CA
// make the next attempt succeed.
bool refused_on_certificate(int ret, uint32_t flags) {
  if (flags != 0 && flags != UINT32_MAX) return true;
  if (ret == MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE) return true;
  const int high = (-ret) & 0xFF80;  // an X.509 error, perhaps with a lower-level one added
  return high >= -MBEDTLS_ERR_X509_FEATURE_UNAVAILABLE && high <= -MBEDTLS_ERR_X509_FATAL_ERROR;
}

int parse_any(mbedtls_x509_crt* chain, const uint8_t* data, size_t len) {
  // PEM needs its NUL inside the length; DER is taken as it is.
  if (len > 0 && memmem(data, len, "-----BEGIN", 10)) {
    std::vector<uint8_t> z(data, data + len);
    z.push_back(0);
    return mbedtls_x509_crt_parse(chain, z.data(), z.size());
  }
  return mbedtls_x509_crt_parse(chain, data, len);
}

bool read_file(const char* path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !out->empty();
}

std::vector<uint8_t> builtin_ca_copy() {
  TlsModule& m = mod();
  std::lock_guard<std::mutex> g(m.mu);
  if (m.builtin_ca.empty()) {
    const char* env = std::getenv("GW_CLOUD_CA_FILE");
    if (!(env && *env && read_file(env, &m.builtin_ca)))
      m.builtin_ca.assign(g_builtin_ca_der, g_builtin_ca_der + g_builtin_ca_der_len);
  }
  return m.builtin_ca;
}

}  // namespace

int vexo_tls_init(void) {
  return rng_setup();
}

void vexo_tls_set_load_cert(int flag) {
  PR_TRACE("set cert loaded:%d", flag);
  mod().load_cert = flag;
}

void vexo_tls_set_verify_mode(int mode) {
  // The cloud's certificate and host name are always checked; a weaker mode is refused.
  if (mode != MBEDTLS_SSL_VERIFY_REQUIRED) {
    PR_ERR("tls cert verify mode:%d refused, kept required", mode);
    return;
  }
  mod().verify_mode = mode;
}

void vexo_tls_set_dev_str(const char* uuid, const char* auth_key) {
  std::lock_guard<std::mutex> g(mod().mu);
  mod().dev_uuid = uuid;
  mod().dev_key = auth_key;
}

int vexo_tls_parse_cert(mbedtls_x509_crt* chain, const uint8_t* data, size_t len) {
  if (!chain || !data || !len) return -2;
  return parse_any(chain, data, len);
}

namespace {
// The cloud's trust: the built-in CA (a setting) and the CA cached for that host, if any.
int load_trust(mbedtls_x509_crt* chain, const char* host) {
  if (!chain) return -2;
  std::vector<uint8_t> ca = builtin_ca_copy();
  int ret = parse_any(chain, ca.data(), ca.size());
  if (ret != 0) {
    PR_ERR("cert parse fail. ret: %x", -ret);
    return ret;
  }
  if (host) {
    std::vector<uint8_t> extra;
    {
      TlsModule& m = mod();
      std::lock_guard<std::mutex> g(m.mu);
      auto it = m.host_ca.find(host);
      if (it != m.host_ca.end()) extra = it->second;
    }
    if (!extra.empty()) (void)parse_any(chain, extra.data(), extra.size());
  }
  return 0;
}
}  // namespace

int vexo_tls_set_builtin_ca(const uint8_t* data, size_t len) {
  if (!data || !len) return -2;
  mbedtls_x509_crt probe;
  mbedtls_x509_crt_init(&probe);
  int ret = parse_any(&probe, data, len);
  mbedtls_x509_crt_free(&probe);
  if (ret != 0) {
    PR_ERR("cert parse fail. ret: %x", -ret);
    return ret;
  }
  std::lock_guard<std::mutex> g(mod().mu);
  mod().builtin_ca.assign(data, data + len);
  return 0;
}

int vexo_tls_set_builtin_ca_file(const char* path) {
  std::vector<uint8_t> bytes;
  if (!path || !read_file(path, &bytes)) return -2;
  return vexo_tls_set_builtin_ca(bytes.data(), bytes.size());
}

int vexo_tls_ca_cache_put(const char* host, const uint8_t* data, size_t len) {
  if (!host || !data || !len) return -2;
  std::lock_guard<std::mutex> g(mod().mu);
  mod().host_ca[host].assign(data, data + len);
  return 0;
}

void vexo_tls_ca_cache_clear(void) {
  std::lock_guard<std::mutex> g(mod().mu);
  mod().host_ca.clear();
}

void vexo_tls_set_keylog_file(const char* path) {
  std::lock_guard<std::mutex> g(mod().mu);
  mod().keylog_path = path ? path : "";
}

namespace {
int (*g_replace_ca_hook)(const char* host) = nullptr;
}  // namespace

void vexo_tls_set_replace_ca_hook(int (*hook)(const char* host)) {
  std::lock_guard<std::mutex> g(mod().mu);
  g_replace_ca_hook = hook;
}

void cloud_replace_ca(const char* host) {
  int (*hook)(const char*);
  {
    std::lock_guard<std::mutex> g(mod().mu);
    hook = g_replace_ca_hook;
  }
  // Fetching a CA runs a signed call over TLS itself: its own failures fetch nothing more.
  if (!hook || !host || t_replacing_ca) return;
  t_replacing_ca = 1;
  int r = hook(host);
  t_replacing_ca = 0;
  if (r != 0) PR_ERR("replace CA for %s: %d", host, r);
}

int vexo_tls_take_cert_refused(void) {
  const int r = t_cert_refused;
  t_cert_refused = 0;
  return r;
}

int vexo_tls_verified(const VEXO_TLS_HANDLE_S* h) {
  return h && h->verified ? 1 : 0;
}

void vexo_tls_probe_begin(const char* host) {
  t_probe = TrustProbe{};
  t_probe.on = host != nullptr;
  t_probe.host = host ? host : "";
}

int vexo_tls_probe_trusted(void) {
  return t_probe.trusted;
}

int vexo_tls_probe_verify(const uint8_t* ca, size_t len) {
  if (!ca || !len || t_probe.chain.empty()) return -2;
  mbedtls_x509_crt trust, peer;
  mbedtls_x509_crt_init(&trust);
  mbedtls_x509_crt_init(&peer);
  int r = parse_any(&trust, ca, len);
  for (const auto& der : t_probe.chain)
    if (r == 0) r = mbedtls_x509_crt_parse_der(&peer, der.data(), der.size());
  uint32_t flags = 0;
  if (r == 0)
    r = mbedtls_x509_crt_verify(&peer, &trust, nullptr, t_probe.host.c_str(), &flags, nullptr,
                                nullptr);
  mbedtls_x509_crt_free(&trust);
  mbedtls_x509_crt_free(&peer);
  if (r != 0) {
    PR_ERR("fetched CA does not verify %s: %x flags %x", t_probe.host.c_str(), -r, flags);
    return -1;
  }
  return 0;
}

void vexo_tls_probe_end(void) {
  t_probe = TrustProbe{};
}

int vexo_tls_connect(VEXO_TLS_HANDLE_S** out, const char* host, int port, int set_hostname,
                     void* net_ctx, TLS_SEND_CB send_cb, TLS_RECV_CB recv_cb, int fd,
                     uint32_t timeout_s) {
  (void)port;
  TlsModule& m = mod();
  int load_cert = m.load_cert.exchange(1);
  if (!out) {
    PR_ERR("NULL Input");
    return -2;
  }
  if (!net_ctx) {
    PR_ERR("custom net ctx must be set");
    return -1;
  }
  if (rng_setup() != 0) {
    PR_ERR("random source not ready");
    return -1;
  }
  auto* h = new (std::nothrow) VEXO_TLS_HANDLE_S;
  if (!h) {
    PR_ERR("malloc fails");
    return -3;
  }
  mbedtls_ssl_init(&h->ssl);
  mbedtls_ssl_config_init(&h->conf);
  mbedtls_x509_crt_init(&h->ca);
  h->fd = -1;
  h->timeout = timeout_s;
  *out = h;

  int ret = mbedtls_ssl_config_defaults(&h->conf, MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    PR_ERR("mbedtls_ssl_config_defaults Fail. %x %d", -ret, ret);
    return ret;
  }
  mbedtls_ssl_conf_dbg(&h->conf, tls_debug_cb, nullptr);
  mbedtls_ssl_conf_rng(&h->conf, tls_random_cb, nullptr);
  // A probe of the API host's new CA finishes the handshake to see the chain; nothing is sent
  // before the chain is checked against the fetched CA, except one signed request.
  bool probe = t_probe.on && host && t_probe.host == host && load_cert == 1;
  mbedtls_ssl_conf_authmode(&h->conf, probe ? MBEDTLS_SSL_VERIFY_OPTIONAL : m.verify_mode.load());
  // TLS 1.2 only.
  mbedtls_ssl_conf_min_version(&h->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&h->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  {
    std::lock_guard<std::mutex> g(m.mu);
    if (!m.keylog_path.empty()) {
      static thread_local std::string path;
      path = m.keylog_path;
      mbedtls_ssl_conf_export_keys_ext_cb(&h->conf, keylog_cb, const_cast<char*>(path.c_str()));
    }
  }

  if (load_cert == 1) {
    // The library's own errors only; its level is process-wide, so it is set once.
    static std::once_flag debug_level_once;
    std::call_once(debug_level_once, [] { mbedtls_debug_set_threshold(1); });
    ret = load_trust(&h->ca, host);
    if (ret != 0) return ret;
    mbedtls_ssl_conf_ca_chain(&h->conf, &h->ca, nullptr);
    mbedtls_ssl_conf_ciphersuites(&h->conf, kCipherSuites);
  }
  ret = mbedtls_ssl_setup(&h->ssl, &h->conf);
  if (ret != 0) {
    PR_ERR("mbedtls_ssl_setup Fail. 0x%x", -ret);
    return ret;
  }
  // The host name is always checked against the certificate (SNI is sent with it).
  if (host && (load_cert == 1 || set_hostname)) {
    ret = mbedtls_ssl_set_hostname(&h->ssl, host);
    if (ret != 0) {
      PR_ERR("mbedtls_ssl_set_hostname Fail. 0x%x", -ret);
      return ret;
    }
  }

  if (fd >= 0) {
    h->fd = fd;
    struct timeval tv {};
    tv.tv_sec = timeout_s;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    mbedtls_ssl_set_bio(&h->ssl, h, socket_send_cb, socket_recv_cb, nullptr);
  } else {
    PR_ERR("IN VEXO SDK,shoule not enter here!!!!!");
    mbedtls_ssl_set_bio(&h->ssl, net_ctx, send_cb, recv_cb, nullptr);
  }

  int unknown_sig = 0;
  while ((ret = mbedtls_ssl_handshake(&h->ssl)) != 0) {
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (ret == MBEDTLS_ERR_X509_UNKNOWN_SIG_ALG && ++unknown_sig < kMaxUnknownSigRetries) continue;
    PR_ERR("mbedtls_ssl_handshake returned %x %d", -ret, ret);
    uint32_t flags = mbedtls_ssl_get_verify_result(&h->ssl);
    if (flags != 0 && flags != static_cast<uint32_t>(-1))
      PR_ERR("mbedtls_ssl_get_verify_result flag %x", flags);
    t_cert_refused = refused_on_certificate(ret, flags) ? 1 : 0;
    cloud_replace_ca(host);
    return ret;
  }
  mbedtls_ssl_set_bio(&h->ssl, net_ctx, send_cb, recv_cb, nullptr);
  uint32_t flags = mbedtls_ssl_get_verify_result(&h->ssl);
  if (flags != 0) PR_ERR("mbedtls_ssl_get_verify_result flag %x", flags);
  h->verified = flags == 0 && load_cert == 1 ? 1 : 0;
  if (probe) {
    // Only an untrusted issuer is let through: a wrong name or an expired certificate is not.
    if (flags & ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED)) {
      PR_ERR("probe of %s refused, flag %x", host, flags);
      return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    }
    t_probe.trusted = flags == 0 ? 1 : 0;
    t_probe.chain.clear();
    for (const mbedtls_x509_crt* c = mbedtls_ssl_get_peer_cert(&h->ssl); c; c = c->next)
      t_probe.chain.emplace_back(c->raw.p, c->raw.p + c->raw.len);
  }
  PR_DEBUG("sock(%d) Suit:%s", fd, mbedtls_ssl_get_ciphersuite(&h->ssl));
  return 0;
}

int vexo_tls_write(VEXO_TLS_HANDLE_S* h, const uint8_t* data, uint32_t len) {
  if (!h || !data || !len) {
    PR_ERR("Input Invalid");
    return -2;
  }
  std::lock_guard<std::mutex> g(h->io_mutex);
  uint32_t done = 0;
  int again = 0;
  while (done < len) {
    int ret = mbedtls_ssl_write(&h->ssl, data + done, len - done);
    if (ret > 0) {
      done += static_cast<uint32_t>(ret);
      again = 0;
      continue;
    }
    // Bounded: the socket has a send time-out, so want-write does not spin for ever.
    if ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) && ++again < 1000)
      continue;
    PR_ERR("mbedtls_ssl_write returned %d", ret);
    return ret;
  }
  return static_cast<int>(len);
}

int vexo_tls_read(VEXO_TLS_HANDLE_S* h, uint8_t* buf, uint32_t len) {
  if (!h || !buf || !len) {
    PR_ERR("Input Invalid");
    return -2;
  }
  std::lock_guard<std::mutex> g(h->io_mutex);
  return mbedtls_ssl_read(&h->ssl, buf, len);
}

size_t vexo_tls_pending(VEXO_TLS_HANDLE_S* h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> g(h->io_mutex);
  return mbedtls_ssl_get_bytes_avail(&h->ssl);
}

int vexo_tls_disconnect(VEXO_TLS_HANDLE_S* h) {
  if (!h) {
    PR_ERR("Input Invalid");
    return -2;
  }
  {
    // Waits for a read or a write in progress on another thread.
    std::lock_guard<std::mutex> g(h->io_mutex);
    mbedtls_x509_crt_free(&h->ca);
    mbedtls_ssl_free(&h->ssl);
    mbedtls_ssl_config_free(&h->conf);
  }
  delete h;
  PR_TRACE("VEXO_TLS Disconnect Success");
  return 0;
}
