// MESSAGE-INTEGRITY checks of received requests and responses.
#pragma once
#include "p2plib/stun/stun_msg.h"

// The HMAC covers the encoded bytes, so the raw packet is needed beside the decoded msg.
int vexo_p2p_stun_authenticate_request(vexo_p2p_buf pkt, const vexo_p2p_stun_msg* msg,
                                       const char* username, const uint8_t* key, int key_len);
// Takes no username, unlike the request form.
int vexo_p2p_stun_authenticate_response(vexo_p2p_buf pkt, const vexo_p2p_stun_msg* msg,
                                        const uint8_t* key, int key_len);
