// The DTLS identity: an EC key, its self-signed certificate and the certificate fingerprint.
#pragma once
#include <cstddef>

// The identity kept by the RTC context and taken by WebRTC sessions.
struct misc_dtls_identity {
  char cert[8192];         // certificate PEM
  char key[8192];          // private key PEM
  char fingerprint[1024];  // "sha-256 xx:..:xx"
  int cert_len;            // including the terminating zero
  int key_len;             // likewise
};

int misc_gen_ec_key(char* buf, int* len);
int misc_gen_self_signed_cert(const char* key_pem, int key_len, char* buf, int* len);
int misc_cert_fingerprint(const char* md_name, const char* cert_pem, int cert_len, char* out,
                          size_t size);
