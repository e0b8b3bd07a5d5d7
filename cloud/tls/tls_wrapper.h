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
typedef struct {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  int fd;
  uint32_t timeout;  // seconds; bound of each handshake receive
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
// Called after a failed handshake so the next attempt may succeed; never for the API host itself.
void cloud_replace_ca(const char* host);
// The object-store side registers how a host's CA is fetched anew, and names the API host.
void vexo_tls_set_replace_ca_hook(void (*hook)(const char* host), const char* api_host);
// Test-only: write an SSLKEYLOGFILE so a capture can be decrypted.
void vexo_tls_set_keylog_file(const char* path);
