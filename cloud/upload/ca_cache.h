// Per-host CA certificates fetched from the cloud, which the TLS wrapper adds to its trust.
#pragma once
#include <cstddef>

#include <mbedtls/x509_crt.h>

// Kind of the entries of the cloud's own endpoints (API and MQTT hosts); callers use 1, 2, 8, 9.
#define CLOUD_CA_KIND_OWN 0

// Makes sure the cache holds a CA for url. 0; -2 NULL; -1 cache full; -3 no memory; -803 fetch
// failed.
int cloud_require_new_ca(const char* url, int ca_type);
// Fetches a cached host's CA again. 0; -1 not cached; -3; -803.
int cloud_replace_cached_ca(const char* url);
// The TLS side's replace hook after a failed handshake with url: a cached host is fetched again;
// the cloud's own hosts (API, MQTT) get a new entry, or their entry fetched again, only when the
// handshake refused the server's certificate (a reset or closed connection fetches nothing: 0,
// also once a rotation of the cloud's CA put them in the cache). When the API
// host itself is no longer trusted, its CA is first fetched over a probe connection and taken only
// when it verifies the certificate that host presented. 0 or the fetch's error; -1 for another
// host.
int cloud_refetch_ca(const char* url);
// The host's cached CA certificate into chain; -2 NULL arguments, -901 nothing cached, else the
// TLS wrapper's parse result.
int cloud_load_ca(mbedtls_x509_crt* chain, const char* url);
// Whether two hosts' entries hold one and the same certificate block (diagnostics and tests).
bool cloud_ca_shared(const char* url_a, const char* url_b);
// Empties the cache (tests).
void cloud_ca_cache_reset(void);
