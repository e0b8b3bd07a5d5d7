// STUN sessions on a manual clock: retransmission schedule, cached responses, challenges,
// credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/base/codes.h"
#include "p2plib/stun/stun_digest.h"
#include "p2plib/stun/stun_errors.h"
#include "p2plib/stun/stun_session.h"

namespace {

// Keeps one outgoing packet with the clock reading at the moment of sending, so a test can compare
// the whole schedule afterwards.
struct Sent {
  uint64_t at;
  std::vector<uint8_t> pkt;
};

// One side of the exchange. Its address is the session's user data and also the user pointer of
// the credential callbacks, so it must stay in place until the session is destroyed.
struct Peer {
  vexo_p2p_stun_session* sess = nullptr;
  std::vector<Sent> sent;
  std::vector<int> statuses;
  int requests = 0;
  int indications = 0;
  // Handed unchanged to the respond call: 0 gives a success response, other values an error
  // response with that code.
  int respond_code = 0;
  vexo_p2p_stun_cred cred{};  // what get_cred hands out
  std::string expect_user;    // incoming requests must carry this
  std::string realm, nonce;   // stored by set_credential
  bool long_term = false;
  std::string password = "pass";
  std::string username = "user";
};

vexo_p2p_sockaddr stun_session_addr(const char* ip, uint16_t port) {
  vexo_p2p_sockaddr a;
  vexo_p2p_sockaddr_parse(&a, ip, port);
  return a;
}

// Nothing reaches a network: the bytes are copied and wait in sent until a test passes them on
// with deliver, which lets it delay, repeat or drop packets.
int on_send(vexo_p2p_stun_session* s, void*, const uint8_t* pkt, size_t len,
            const vexo_p2p_sockaddr*) {
  auto* p = static_cast<Peer*>(vexo_p2p_stun_session_get_user_data(s));
  p->sent.push_back({misc_get_time_ms(), std::vector<uint8_t>(pkt, pkt + len)});
  return 0;
}

// Counts only what the session lets through. A request that fails authentication or is answered
// from the cache leaves requests unchanged.
int on_rx_request(vexo_p2p_stun_session* s, void* token, const vexo_p2p_stun_msg* msg,
                  const vexo_p2p_sockaddr* src) {
  auto* p = static_cast<Peer*>(vexo_p2p_stun_session_get_user_data(s));
  p->requests++;
  return vexo_p2p_stun_session_respond(s, token, msg, nullptr, p->respond_code, nullptr, src);
}

int on_rx_indication(vexo_p2p_stun_session* s, void*, const vexo_p2p_stun_msg*,
                     const vexo_p2p_sockaddr*) {
  static_cast<Peer*>(vexo_p2p_stun_session_get_user_data(s))->indications++;
  return 0;
}

void stun_session_on_complete(vexo_p2p_stun_session* s, void*, vexo_p2p_stun_req*, int status,
                              const vexo_p2p_stun_msg*, const vexo_p2p_sockaddr*) {
  static_cast<Peer*>(vexo_p2p_stun_session_get_user_data(s))->statuses.push_back(status);
}

// Returning 1 refuses the request. The name is compared only for incoming requests, so username
// has to be a valid string only then; outgoing messages and responses skip the check.
int get_cred(void* user, int incoming, int response, const char* username,
             vexo_p2p_stun_cred* cred) {
  auto* p = static_cast<Peer*>(user);
  if (incoming && !response && p->expect_user != username) return 1;
  if (p->long_term) {
    cred->type = VEXO_P2P_STUN_CRED_LONG_TERM;
    if (p->realm.empty()) return 0;  // first request goes out without credentials
    snprintf(cred->username, sizeof cred->username, "%s", p->username.c_str());
    snprintf(cred->realm, sizeof cred->realm, "%s", p->realm.c_str());
    snprintf(cred->nonce, sizeof cred->nonce, "%s", p->nonce.c_str());
    // The long-term key is the MD5 of name, realm and password joined by colons, here
    // "user:test.local:pass", hence the 16 bytes.
    const std::string text = p->username + ":" + p->realm + ":" + p->password;
    vexo_p2p_md5(text.data(), text.size(), cred->key);
    cred->key_len = 16;
    return 0;
  }
  *cred = p->cred;
  return 0;
}

// The realm and nonce of a challenge land here, and get_cred reads them for the next request. A
// length equal to the maximum is already refused, and then neither value changes.
int set_credential(void* user, const char* realm, int rlen, const char* nonce, int nlen) {
  auto* p = static_cast<Peer*>(user);
  if (rlen >= VEXO_P2P_STUN_REALM_MAX || nlen >= VEXO_P2P_STUN_NONCE_MAX) return 1;
  p->realm.assign(realm, rlen);
  p->nonce.assign(nonce, nlen);
  return 0;
}

class P2pStunSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the sessions are made: the tests expect absolute send times counted from 0.
    misc_clock_use_manual(true, 0);
    make(client);
    make(server);
  }
  void TearDown() override {
    // A test may leave its request pending, so the sessions go while the clock is still manual and
    // both Peer objects still exist.
    vexo_p2p_stun_session_destroy(client.sess);
    vexo_p2p_stun_session_destroy(server.sess);
    misc_clock_use_manual(false);
  }
  void make(Peer& p) {
    vexo_p2p_stun_config cfg;
    vexo_p2p_stun_config_init(&cfg);
    cfg.on_send_msg = on_send;
    cfg.on_rx_request = on_rx_request;
    cfg.on_request_complete = stun_session_on_complete;
    cfg.on_rx_indication = on_rx_indication;
    // Makes FINGERPRINT the last attribute of outgoing messages, which the attribute checks below
    // count on.
    cfg.use_fingerprint = 1;
    ASSERT_EQ(vexo_p2p_stun_session_create(&cfg, &p.sess), 0);
    vexo_p2p_stun_session_set_user_data(p.sess, &p);
    vexo_p2p_stun_cred_cb cb{&p, get_cred, set_credential};
    vexo_p2p_stun_session_set_cb(p.sess, &cb);
  }
  // Delivers the last packet one side sent to the other.
  int deliver(Peer& from, Peer& to, size_t index = SIZE_MAX) {
    // SIZE_MAX picks the newest packet, while 0 replays the very first. With nothing sent, the
    // subtraction wraps and at() throws instead of reading past the end.
    const auto& pkt = from.sent.at(index == SIZE_MAX ? from.sent.size() - 1 : index).pkt;
    vexo_p2p_sockaddr src = stun_session_addr("198.18.0.1", 1000);
    return vexo_p2p_stun_session_on_rx_pkt(to.sess, nullptr, pkt.data(), pkt.size(), nullptr, &src);
  }
  // The caller owns the result and releases it with vexo_p2p_stun_msg_free.
  vexo_p2p_stun_msg* decoded(const std::vector<uint8_t>& pkt) {
    vexo_p2p_stun_msg* m = nullptr;
    vexo_p2p_stun_msg_decode({const_cast<uint8_t*>(pkt.data()), pkt.size()}, 0, &m, nullptr,
                             nullptr);
    return m;
  }
  Peer client, server;
  vexo_p2p_stun_req req{};
};

}  // namespace

TEST_F(P2pStunSession, SilentPeerTwelveSendsThenTimeout) {
  vexo_p2p_sockaddr dst = stun_session_addr("198.18.0.2", 3478);
  vexo_p2p_stun_req_init(&req, VEXO_P2P_STUN_BINDING_METHOD, &dst, nullptr);
  ASSERT_EQ(vexo_p2p_stun_session_send_request(client.sess, nullptr, &req), 0);
  // One millisecond short of the end: the last send at 20100 plus a final wait of 1600 gives
  // 21700.
  misc_clock_advance(21699);
  EXPECT_TRUE(client.statuses.empty());
  misc_clock_advance(1);
  std::vector<uint64_t> at;
  for (auto& s : client.sent) at.push_back(s.at);
  // The gaps double from 20 to 2560 ms and then stay at 5000 ms, as in 2540 + 2560 = 5100 and 5100
  // + 5000 = 10100.
  EXPECT_EQ(
      at, (std::vector<uint64_t>{0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10100, 15100, 20100}));
  EXPECT_EQ(client.statuses, std::vector<int>{VEXO_P2P_ESTUNTIMEDOUT});
  // The time-out ended the transaction, so there is no pending request left to cancel or send
  // again.
  EXPECT_EQ(vexo_p2p_stun_session_cancel(client.sess, &req), P2P_EINVAL);
  EXPECT_EQ(vexo_p2p_stun_session_retransmit(client.sess, &req), P2P_EINVAL);
}

TEST_F(P2pStunSession, ShortTermRoundTripAndCachedResponse) {
  // The trailing 2 is the key length and has to match the two key bytes. Both sides need the same
  // key for the integrity check to pass.
  client.cred = {VEXO_P2P_STUN_CRED_SHORT_TERM, "R:L", {'p', 'w'}, "", "", 2};
  server.cred = {VEXO_P2P_STUN_CRED_SHORT_TERM, "R:L", {'p', 'w'}, "", "", 2};
  server.expect_user = "R:L";
  vexo_p2p_sockaddr dst = stun_session_addr("198.18.0.2", 3478);
  vexo_p2p_stun_req_init(&req, VEXO_P2P_STUN_BINDING_METHOD, &dst, nullptr);
  // Gives the request template an attribute of its own, which must come out ahead of those the
  // session adds.
  vexo_p2p_stun_msg_add_uint_attr(&req.msg, VEXO_P2P_STUN_ATTR_PRIORITY, 5);
  ASSERT_EQ(vexo_p2p_stun_session_send_request(client.sess, nullptr, &req), 0);
  // Attribute order: template, SOFTWARE, USERNAME, MESSAGE-INTEGRITY, FINGERPRINT.
  vexo_p2p_stun_msg* m = decoded(client.sent[0].pkt);
  ASSERT_TRUE(m);
  std::vector<int> types;
  for (unsigned i = 0; i < m->attr_count; i++) types.push_back(m->attr[i]->type);
  EXPECT_EQ(types, (std::vector<int>{0x0024, 0x8022, 0x0006, 0x0008, 0x8028}));
  vexo_p2p_stun_msg_free(m);

  EXPECT_EQ(deliver(client, server), 0);
  EXPECT_EQ(server.requests, 1);
  misc_clock_advance(20);  // the client retransmits before the answer arrives
  EXPECT_EQ(deliver(client, server), 0);
  // The copy carries the same transaction id, so the server repeats its stored answer, byte for
  // byte, without calling on_rx_request again.
  EXPECT_EQ(server.requests, 1);
  ASSERT_EQ(server.sent.size(), 2u);
  EXPECT_EQ(server.sent[0].pkt, server.sent[1].pkt);
  EXPECT_EQ(deliver(server, client), 0);
  EXPECT_EQ(client.statuses, std::vector<int>{0});
  const size_t sends = client.sent.size();
  // Serves two checks: the client stays silent, and the server's cached answer grows old enough to
  // be dropped.
  misc_clock_advance(10000);
  EXPECT_EQ(client.sent.size(), sends);  // completed: no more retransmissions
  // Once the cache has expired the same id reaches the user again.
  EXPECT_EQ(deliver(client, server, 0), 0);
  EXPECT_EQ(server.requests, 2);
  vexo_p2p_stun_req_clear(&req);
}

TEST_F(P2pStunSession, RequestAuthenticationFailures) {
  client.cred = {VEXO_P2P_STUN_CRED_SHORT_TERM, "R:L", {'p', 'w'}, "", "", 2};
  server.cred = {VEXO_P2P_STUN_CRED_SHORT_TERM, "R:L", {'x', 'x'}, "", "", 2};
  vexo_p2p_sockaddr dst = stun_session_addr("198.18.0.2", 3478);
  vexo_p2p_stun_req_init(&req, VEXO_P2P_STUN_BINDING_METHOD, &dst, nullptr);
  vexo_p2p_stun_session_send_request(client.sess, nullptr, &req);
  server.expect_user = "R:L";
  // The clock stands still in this test, so each delivery presents the same single packet and only
  // the server's settings differ.
  EXPECT_EQ(deliver(client, server), 401);  // wrong key
  // With the key now right, only the user name can cause the next refusals.
  server.cred.key[0] = 'p';
  server.cred.key[1] = 'w';
  // Near misses of "R:L": another first part, a longer one and an empty one. get_cred still
  // accepts the request, so it is the session that must notice the differing name.
  for (const char* u : {"X:L", "RR:L", ":L"}) {
    snprintf(server.cred.username, sizeof server.cred.username, "%s", u);
    EXPECT_EQ(deliver(client, server), 401) << u;
  }
  server.expect_user = "nobody";
  EXPECT_EQ(deliver(client, server), 401);  // credentials refused
  EXPECT_EQ(server.requests, 0);
  EXPECT_TRUE(server.sent.empty());  // no 401 reply is sent
}

TEST_F(P2pStunSession, LongTermChallengeAnsweredOnceThenReported) {
  // Only the client session takes part; the challenge lambda below plays the server.
  client.long_term = true;
  vexo_p2p_sockaddr dst = stun_session_addr("198.18.0.2", 3478);
  vexo_p2p_stun_req_init(&req, VEXO_P2P_STUN_ALLOCATE_METHOD, &dst, nullptr);
  vexo_p2p_stun_msg_add_uint_attr(&req.msg, VEXO_P2P_STUN_ATTR_REQ_TRANSPORT, 0x11000000);
  ASSERT_EQ(vexo_p2p_stun_session_send_request(client.sess, nullptr, &req), 0);
  vexo_p2p_stun_msg* first = decoded(client.sent[0].pkt);
  EXPECT_FALSE(vexo_p2p_stun_msg_find_attr(first, VEXO_P2P_STUN_ATTR_USERNAME, 0));
  EXPECT_FALSE(vexo_p2p_stun_msg_find_attr(first, VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, 0));

  // A 401 with a nonce far longer than 31 characters.
  const std::string nonce(500, 'n');
  // Builds the 401 from the request it answers, so the transaction id matches the one the client
  // is waiting on.
  auto challenge = [&](const vexo_p2p_stun_msg* request) {
    vexo_p2p_stun_msg* resp = nullptr;
    vexo_p2p_stun_msg_create_response(request, 401, nullptr, &resp);
    vexo_p2p_stun_msg_add_string_attr(resp, VEXO_P2P_STUN_ATTR_REALM, "test.local", 10);
    vexo_p2p_stun_msg_add_string_attr(resp, VEXO_P2P_STUN_ATTR_NONCE, nonce.c_str(),
                                      static_cast<int>(nonce.size()));
    std::vector<uint8_t> out(1500);
    vexo_p2p_buf b{out.data(), out.size()};
    EXPECT_EQ(vexo_p2p_stun_msg_encode(resp, &b, 0, {}), 0);
    vexo_p2p_stun_msg_free(resp);
    vexo_p2p_sockaddr src = dst;
    return vexo_p2p_stun_session_on_rx_pkt(client.sess, nullptr, out.data(), b.len, nullptr, &src);
  };
  EXPECT_EQ(challenge(first), 0);
  EXPECT_TRUE(client.statuses.empty());
  // The clock has not moved, so the second packet is the answer to the challenge and not a
  // retransmission.
  ASSERT_EQ(client.sent.size(), 2u);
  vexo_p2p_stun_msg* second = decoded(client.sent[1].pkt);
  ASSERT_TRUE(second);
  // The retry is a new transaction with its own 12-byte id, though it keeps the attributes of the
  // original request.
  EXPECT_NE(memcmp(first->tsx_id, second->tsx_id, 12), 0);
  for (int t : {VEXO_P2P_STUN_ATTR_REQ_TRANSPORT, VEXO_P2P_STUN_ATTR_USERNAME,
                VEXO_P2P_STUN_ATTR_REALM, VEXO_P2P_STUN_ATTR_NONCE,
                VEXO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, VEXO_P2P_STUN_ATTR_FINGERPRINT})
    EXPECT_TRUE(vexo_p2p_stun_msg_find_attr(second, t, 0)) << t;
  const auto* n = reinterpret_cast<vexo_p2p_stun_string_attr*>(
      vexo_p2p_stun_msg_find_attr(second, VEXO_P2P_STUN_ATTR_NONCE, 0));
  // The full length shows that neither set_credential nor get_cred cut the nonce on its way into
  // the retry.
  EXPECT_EQ(n->value.len, 500);
  // The same realm and nonce again: reported to the user.
  EXPECT_EQ(challenge(second), 0);
  // Credentials already tried with this realm and nonce would fail again, so the session ends the
  // request instead of looping.
  EXPECT_EQ(client.statuses, std::vector<int>{401});
  EXPECT_EQ(client.sent.size(), 2u);
  vexo_p2p_stun_msg_free(first);
  vexo_p2p_stun_msg_free(second);
  vexo_p2p_stun_req_clear(&req);
}

TEST_F(P2pStunSession, ProvisionalErrorIgnoredAndIndicationSentOnce) {
  client.cred = server.cred = {VEXO_P2P_STUN_CRED_SHORT_TERM, "R:L", {'p', 'w'}, "", "", 2};
  server.expect_user = "R:L";
  vexo_p2p_sockaddr dst = stun_session_addr("198.18.0.2", 3478);
  vexo_p2p_stun_req_init(&req, VEXO_P2P_STUN_BINDING_METHOD, &dst, nullptr);
  vexo_p2p_stun_session_send_request(client.sess, nullptr, &req);
  // Codes below 200 are provisional: the client must neither complete the request nor stop its
  // timer.
  server.respond_code = 180;
  deliver(client, server);
  deliver(server, client);
  EXPECT_TRUE(client.statuses.empty());
  misc_clock_advance(20);
  EXPECT_EQ(client.sent.size(), 2u);  // retransmissions go on
  // Would show up only if the callback ran again; the request count staying at 1 proves it did
  // not.
  server.respond_code = 487;
  deliver(client, server);  // a retransmission: the cached 180 answer comes back
  EXPECT_EQ(server.requests, 1);
  // Without this, Binding retransmissions would be counted among the indication's packets below.
  vexo_p2p_stun_session_cancel(client.sess, &req);

  vexo_p2p_stun_req ind;
  vexo_p2p_stun_req_init(&ind, VEXO_P2P_STUN_SEND_METHOD, &dst, nullptr);
  client.sent.clear();
  ASSERT_EQ(vexo_p2p_stun_session_send_indication(client.sess, nullptr, &ind), 0);
  // Longer than the 21700 ms a request lives, so any retransmission would have appeared by now.
  misc_clock_advance(30000);
  ASSERT_EQ(client.sent.size(), 1u);
  // Low byte of message type 0x0016: method 0x006 (Send) combined with the indication class bit
  // 0x010.
  EXPECT_EQ(client.sent[0].pkt[1], 0x16);
  deliver(client, server);
  EXPECT_EQ(server.indications, 1);
}

TEST_F(P2pStunSession, MalformedRequestGetsErrorResponse) {
  // A Binding request header announcing 8 bytes, followed by one attribute of type 0x0011. Types
  // below 0x8000 must be understood by the receiver, and 420 reports one that is not.
  const uint8_t bad[] = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42, 1,    2,    3, 4, 5, 6,
                         7,    8,    9,    10,   11,   12,   0x00, 0x11, 0x00, 0x04, 0, 0, 0, 0};
  vexo_p2p_sockaddr src = stun_session_addr("198.18.0.3", 5);
  EXPECT_EQ(vexo_p2p_stun_session_on_rx_pkt(server.sess, nullptr, bad, sizeof bad, nullptr, &src),
            420);
  ASSERT_EQ(server.sent.size(), 1u);
  // Together the two bytes give 0x0111, a Binding error response: the sender gets a reply besides
  // the code returned to the caller.
  EXPECT_EQ(server.sent[0].pkt[0], 0x01);
  EXPECT_EQ(server.sent[0].pkt[1], 0x11);
}
