// TLS 1.2 client over mbedtls: pinned suites, CA chain with host-name check, handshake with bounded
// waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

typedef int (*TLS_SEND_CB)(void* ctx, const unsigned char* buf, size_t len);
typedef int (*TLS_RECV_CB)(void* ctx, unsigned char* buf, size_t len);

// One connection. mbedtls contexts are single-threaded, so every read, write and the
// disconnect hold io_mutex; a reader waits for data outside the lock (vexo_tls_pending).
typedef struct VEXO_TLS_HANDLE_S {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  int fd;
  uint32_t timeout;  // seconds; bound of each handshake receive
  int verified = 0;  // 1 when the server's chain checked out against the trust held
  std::mutex io_mutex;
} VEXO_TLS_HANDLE_S;

int vexo_tls_init(void);
void vexo_tls_set_load_cert(int flag);
void vexo_tls_set_verify_mode(int mode);
void vexo_tls_set_dev_str(const char* uuid, const char* auth_key);
int vexo_tls_parse_cert(mbedtls_x509_crt* chain, const uint8_t* data, size_t len);
int vexo_tls_connect(VEXO_TLS_HANDLE_S** out, const char* host, int port, int set_hostname,
                     void* net_ctx, TLS_SEND_CB send_cb, TLS_RECV_CB recv_cb, int fd,
                     uint32_t timeout_s);
int vexo_tls_write(VEXO_TLS_HANDLE_S* h, const uint8_t* data, uint32_t len);
int vexo_tls_read(VEXO_TLS_HANDLE_S* h, uint8_t* buf, uint32_t len);
// Bytes already decrypted and waiting inside the context (a reader checks this before select).
size_t vexo_tls_pending(VEXO_TLS_HANDLE_S* h);
int vexo_tls_disconnect(VEXO_TLS_HANDLE_S* h);

// The built-in trust anchor is a setting: DER or PEM bytes, defaulting to the built-in CA.
int vexo_tls_set_builtin_ca(const uint8_t* data, size_t len);
int vexo_tls_set_builtin_ca_file(const char* path);
// Per-host CA cache (filled by the certificate API); the connect adds the host's entry.
int vexo_tls_ca_cache_put(const char* host, const uint8_t* der_or_pem, size_t len);
void vexo_tls_ca_cache_clear(void);
// Called after a failed handshake so the next attempt may succeed (never nested on a thread).
void cloud_replace_ca(const char* host);
// The CA cache above registers how a host's CA is fetched anew.
void vexo_tls_set_replace_ca_hook(int (*hook)(const char* host));
// 1 when this thread's last failed handshake was refused on the server's certificate, 0 when it
// failed before one was seen (reset, closed, timed out) or none failed since the last call; clears.
int vexo_tls_take_cert_refused(void);
// 1 when the connection's server certificate was verified against the trust held.
int vexo_tls_verified(const VEXO_TLS_HANDLE_S* h);

// Probe for fetching the API host's own CA after the cloud changed it. While a probe is set on
// this thread, a connect to its host lets the handshake finish when the only fault is an
// untrusted chain, marks the connection unverified and keeps the chain the server presented.
void vexo_tls_probe_begin(const char* host);
// 1 when the probe's connect verified against the trust already held, 0 when not, -1 none made.
int vexo_tls_probe_trusted(void);
// 0 when ca (DER or PEM) verifies the kept chain for the probe's host name; -1 when not, -2 no
// chain kept.
int vexo_tls_probe_verify(const uint8_t* ca, size_t len);
void vexo_tls_probe_end(void);
// Test-only: write an SSLKEYLOGFILE so a capture can be decrypted.
void vexo_tls_set_keylog_file(const char* path);
