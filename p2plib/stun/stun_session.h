// STUN session: request transactions with retransmission, responses, indications and credentials.
#pragma once
#include <uv.h>
#include <cstddef>
#include <cstdint>

#include "p2plib/stun/stun_msg.h"

struct vexo_p2p_stun_session;

// What a user hands in: the message to send (method, optional id, attributes), the destination
// and one user pointer. The session copies what it needs; the template stays the user's.
struct vexo_p2p_stun_req {
  vexo_p2p_stun_msg msg;
  vexo_p2p_sockaddr dst;
  void* user;
};

enum { VEXO_P2P_STUN_CRED_SHORT_TERM = 1, VEXO_P2P_STUN_CRED_LONG_TERM = 2 };
constexpr int VEXO_P2P_STUN_REALM_MAX = 256;  // bytes with the terminating zero
constexpr int VEXO_P2P_STUN_NONCE_MAX = 764;  // a NONCE may be 763 bytes

struct vexo_p2p_stun_cred {
  int type;
  char username[64];
  uint8_t key[64];
  char realm[VEXO_P2P_STUN_REALM_MAX];
  char nonce[VEXO_P2P_STUN_NONCE_MAX];
  int key_len;
};

struct vexo_p2p_stun_cred_cb {
  void* user;
  // incoming: 0 sent, 1 received; response: 0 request, 1 response; username: received USERNAME.
  int (*get_cred)(void* user, int incoming, int response, const char* username,
                  vexo_p2p_stun_cred* cred);
  int (*set_credential)(void* user, const char* realm, int realm_len, const char* nonce,
                        int nonce_len);
};

struct vexo_p2p_stun_config {
  uv_loop_t* loop;
  int (*on_send_msg)(vexo_p2p_stun_session* sess, void* token, const uint8_t* pkt, size_t len,
                     const vexo_p2p_sockaddr* dst);
  int (*on_rx_request)(vexo_p2p_stun_session* sess, void* token, const vexo_p2p_stun_msg* msg,
                       const vexo_p2p_sockaddr* src);
  void (*on_request_complete)(vexo_p2p_stun_session* sess, void* token, vexo_p2p_stun_req* tmpl,
                              int status, const vexo_p2p_stun_msg* resp,
                              const vexo_p2p_sockaddr* src);
  int (*on_rx_indication)(vexo_p2p_stun_session* sess, void* token, const vexo_p2p_stun_msg* msg,
                          const vexo_p2p_sockaddr* src);
  uint16_t rto;
  int use_fingerprint;
  uint32_t magic;
  char software[64];
};

int vexo_p2p_stun_config_init(vexo_p2p_stun_config* cfg);
int vexo_p2p_stun_session_create(const vexo_p2p_stun_config* cfg, vexo_p2p_stun_session** out);
void vexo_p2p_stun_session_set_cb(vexo_p2p_stun_session* sess, const vexo_p2p_stun_cred_cb* cb);
void vexo_p2p_stun_session_set_user_data(vexo_p2p_stun_session* sess, void* user);
void* vexo_p2p_stun_session_get_user_data(vexo_p2p_stun_session* sess);
void vexo_p2p_stun_session_destroy(vexo_p2p_stun_session* sess);
int vexo_p2p_stun_session_send_request(vexo_p2p_stun_session* sess, void* token,
                                       vexo_p2p_stun_req* tmpl);
int vexo_p2p_stun_session_send_indication(vexo_p2p_stun_session* sess, void* token,
                                          vexo_p2p_stun_req* tmpl);
int vexo_p2p_stun_session_respond(vexo_p2p_stun_session* sess, void* token,
                                  const vexo_p2p_stun_msg* req, const vexo_p2p_stun_msg* extra,
                                  int err_code, const char* reason, const vexo_p2p_sockaddr* dst);
int vexo_p2p_stun_session_retransmit(vexo_p2p_stun_session* sess, const vexo_p2p_stun_req* tmpl);
int vexo_p2p_stun_session_cancel(vexo_p2p_stun_session* sess, const vexo_p2p_stun_req* tmpl);
int vexo_p2p_stun_session_on_rx_pkt(vexo_p2p_stun_session* sess, void* token, const uint8_t* pkt,
                                    size_t len, size_t* parsed, const vexo_p2p_sockaddr* src);

// Fills short-term credentials: the username as given, the password as the HMAC key.
void vexo_p2p_stun_short_term_cred(vexo_p2p_stun_cred* cred, const char* username,
                                   const char* password, size_t password_max);

// Template helpers: a zeroed template of a method with a fresh id; releases its attributes.
void vexo_p2p_stun_req_init(vexo_p2p_stun_req* tmpl, uint16_t method, const vexo_p2p_sockaddr* dst,
                            void* user);
void vexo_p2p_stun_req_clear(vexo_p2p_stun_req* tmpl);
