// The signed four-way relay handshake (request, response, ack, complete) and the relay's data
// messages.
#pragma once
#include <cstddef>
#include <cstdint>

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

enum {
  RELAY_PKT_REQUEST = 0,
  RELAY_PKT_RESPONSE = 1,
  RELAY_PKT_ACK = 2,
  RELAY_PKT_COMPLETE = 3,
};
// Results of relay_session_handle_handshake.
enum {
  RELAY_HS_RESPONSE_OK = 2,
  RELAY_HS_COMPLETE_OK = 3,
  RELAY_HS_PROOF_MISMATCH = 0,
  RELAY_HS_ERROR = -1,
  RELAY_HS_COMPLETE_REFUSED = -3,
  RELAY_HS_DUPLICATE = -4,
};

constexpr int RELAY_HANDSHAKE_BUF = 1024;  // buffer for one handshake message
constexpr int RELAY_DATA_BUF = 2048;       // buffer for one data message
constexpr int RELAY_DATA_MAX =
    RELAY_DATA_BUF - 8;  // longest session datagram a data message carries
constexpr int RELAY_ID_MAX = 128;
constexpr int RELAY_RANDOM_LEN = 32;

struct relay_session_t {
  char session_id[RELAY_ID_MAX];
  char username[RELAY_ID_MAX];
  uint32_t client_type;  // 0: the local peer answers the RTC session, 1: it offers
  char local_id[RELAY_ID_MAX];
  char remote_id[RELAY_ID_MAX];
  char own_random[RELAY_RANDOM_LEN + 1];
  char* server_sig;  // from the response, until the ack is built
  char* server_random;
  int response_seen;
  int complete_seen;
  mbedtls_md_context_t hmac;
  const mbedtls_md_info_t* md;
  uint8_t tlv_key[16];  // first 16 bytes of the credential, zero-filled
  uint8_t hs_key[64];   // the credential in a zero-filled 64-byte buffer
  mbedtls_aes_context enc, dec;
  int ready;
};

// Keys and contexts from the relay token's credential; 0, or -1 ("get info of SHA256 failed\n").
int relay_session_setup(relay_session_t* rs, const char* credential);
// Starts a handshake: identities, a fresh own random, no server values, flags clear.
void relay_session_begin(relay_session_t* rs, const char* session_id, const char* username,
                         uint32_t client_type, const char* local_id, const char* remote_id);
void relay_session_clear_server(relay_session_t* rs);
void relay_session_release(relay_session_t* rs);

int relay_session_build_request(relay_session_t* rs, uint8_t* buf, size_t cap, int* offset);
int relay_session_build_ack(relay_session_t* rs, uint8_t* buf, size_t cap, int* offset);
int relay_session_encrypt_handshake(relay_session_t* rs, uint16_t pkt_type, const char* json,
                                    uint8_t* buf, size_t cap, int* offset);
// As above with the IV given (known-answer checks); iv is 16 bytes.
int relay_session_encrypt_handshake_iv(relay_session_t* rs, uint16_t pkt_type, const char* json,
                                       const uint8_t* iv, uint8_t* buf, size_t cap, int* offset);
// Verifies and decrypts one handshake message: its packet type and the NUL-terminated body
// (at most cap - 1 bytes); 0 or -1.
int relay_session_open(relay_session_t* rs, const uint8_t* data, size_t len, uint16_t* pkt_type,
                       uint8_t* body, size_t cap);
int relay_session_handle_handshake(relay_session_t* rs, const uint8_t* data, size_t len);
int relay_session_encode_data(relay_session_t* rs, const uint8_t* dgram, int len, uint8_t* buf,
                              size_t cap, int* offset);
const uint8_t* relay_session_decode_data(relay_session_t* rs, const uint8_t* data, size_t len,
                                         int* out_len);
