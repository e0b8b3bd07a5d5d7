// ICE check throughput: request, authentication, response and completion between two sessions
// in memory; and forming and ordering pairs for a large candidate set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/base/log.h"
#include "p2plib/ice/ice_session.h"
#include "p2plib/stun/stun_session.h"

namespace {

// Runs two STUN sessions against each other without sockets: send_cb queues each outgoing packet
// for the other side, and the benchmark loop delivers from the queues until both are empty.
// get_cred supplies the credentials, on_request answers a request and on_complete counts the
// checks that succeed. The callbacks find the shared Wire through the session's user data, which
// must be set before anything is sent. The candidate benchmark uses none of this and drives an ICE
// agent alone.
struct Wire {
  std::deque<std::vector<uint8_t>> to_server, to_client;
  vexo_p2p_stun_session *client = nullptr, *server = nullptr;
  int completed = 0;
};

// A packet from the client goes to the server's queue, one from any other session to the client's.
// The bytes are copied, so the queue does not depend on the sender's buffer.
int send_cb(vexo_p2p_stun_session* s, void*, const uint8_t* pkt, size_t len,
            const vexo_p2p_sockaddr*) {
  auto* w = static_cast<Wire*>(vexo_p2p_stun_session_get_user_data(s));
  (s == w->client ? w->to_server : w->to_client).emplace_back(pkt, pkt + len);
  return 0;
}

// Direction and side make no difference: each call yields the same user name and the same 24-byte
// key, without its terminating NUL, so what one side signs the other can verify.
int get_cred(void* user, int incoming, int response, const char*, vexo_p2p_stun_cred* cred) {
  const bool server = user != nullptr;
  cred->type = VEXO_P2P_STUN_CRED_SHORT_TERM;
  // The client sends and expects R:L; the server expects and answers with R:L too.
  snprintf(cred->username, sizeof cred->username, "%s", "R:L");
  (void)incoming;
  (void)response;
  (void)server;
  const char key[] = "0123456789abcdefghijklmn";
  memcpy(cred->key, key, sizeof key - 1);
  cred->key_len = sizeof key - 1;
  return 0;
}

int on_request(vexo_p2p_stun_session* s, void* token, const vexo_p2p_stun_msg* msg,
               const vexo_p2p_sockaddr* src) {
  vexo_p2p_stun_msg extra;
  // A STUN response must carry the request's 12-byte transaction id, or the client could not match
  // it to its request.
  uint8_t id[12];
  memcpy(id, msg->tsx_id, 12);
  vexo_p2p_stun_msg_init(&extra, 0x0101, VEXO_P2P_STUN_MAGIC, id);
  vexo_p2p_stun_msg_add_sockaddr_attr(&extra, VEXO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, src);
  // The result is kept so that extra is destroyed whether or not the response succeeded.
  const int r = vexo_p2p_stun_session_respond(s, token, msg, &extra, 0, nullptr, src);
  vexo_p2p_stun_msg_destroy(&extra);
  return r;
}

void on_complete(vexo_p2p_stun_session* s, void*, vexo_p2p_stun_req*, int status,
                 const vexo_p2p_stun_msg*, const vexo_p2p_sockaddr*) {
  if (status == 0) static_cast<Wire*>(vexo_p2p_stun_session_get_user_data(s))->completed++;
}

void BM_CheckRoundTrip(benchmark::State& state) {
  p2p_log_set_level(P2P_LOG_FATAL);
  misc_clock_use_manual(true, 0);
  Wire w;
  vexo_p2p_stun_config cfg;
  vexo_p2p_stun_config_init(&cfg);
  cfg.on_send_msg = send_cb;
  cfg.on_rx_request = on_request;
  cfg.on_request_complete = on_complete;
  cfg.use_fingerprint = 1;
  vexo_p2p_stun_session_create(&cfg, &w.client);
  vexo_p2p_stun_session_create(&cfg, &w.server);
  vexo_p2p_stun_session_set_user_data(w.client, &w);
  vexo_p2p_stun_session_set_user_data(w.server, &w);
  vexo_p2p_stun_cred_cb cc{nullptr, get_cred, nullptr}, sc{&w, get_cred, nullptr};
  vexo_p2p_stun_session_set_cb(w.client, &cc);
  vexo_p2p_stun_session_set_cb(w.server, &sc);
  vexo_p2p_sockaddr peer;
  vexo_p2p_sockaddr_parse(&peer, "198.18.0.2", 5000);
  vexo_p2p_stun_req req;
  uint64_t step = 0;
  for (auto _ : state) {
    vexo_p2p_stun_req_init(&req, VEXO_P2P_STUN_BINDING_METHOD, &peer, nullptr);
    vexo_p2p_stun_msg_add_uint_attr(&req.msg, VEXO_P2P_STUN_ATTR_PRIORITY, 0x6EFFFFFF);
    vexo_p2p_stun_msg_add_uint64_attr(&req.msg, VEXO_P2P_STUN_ATTR_ICE_CONTROLLING,
                                      0xFFFFFFFF00000001ull);
    vexo_p2p_stun_session_send_request(w.client, nullptr, &req);
    // A check normally takes one pass: the server gets the request, send_cb queues its reply, and
    // the client gets that reply in the same pass.
    while (!w.to_server.empty() || !w.to_client.empty()) {
      if (!w.to_server.empty()) {
        auto p = std::move(w.to_server.front());
        w.to_server.pop_front();
        vexo_p2p_stun_session_on_rx_pkt(w.server, nullptr, p.data(), p.size(), nullptr, &peer);
      }
      if (!w.to_client.empty()) {
        auto p = std::move(w.to_client.front());
        w.to_client.pop_front();
        vexo_p2p_stun_session_on_rx_pkt(w.client, nullptr, p.data(), p.size(), nullptr, &peer);
      }
    }
    // Cleared only after the queues drain, as the reply completes this request during the loop.
    vexo_p2p_stun_req_clear(&req);
    if (++step % 1000 == 0) misc_clock_advance(3001);  // cached responses expire
  }
  state.counters["checks_per_s"] =
      benchmark::Counter(static_cast<double>(w.completed), benchmark::Counter::kIsRate);
  vexo_p2p_stun_session_destroy(w.client);
  vexo_p2p_stun_session_destroy(w.server);
  misc_clock_use_manual(false);
}
BENCHMARK(BM_CheckRoundTrip);

// Remote candidate lines against an agent with no local transports: parsing, de-duplication and
// the ordered insertion every line costs in a large set.
void BM_RemoteCandidateSet(benchmark::State& state) {
  p2p_log_set_level(P2P_LOG_FATAL);
  misc_clock_use_manual(true, 0);
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> lines;
  for (int i = 0; i < n; i++) {
    char l[128];
    snprintf(l, sizeof l, "a=candidate:%d 1 UDP %u 198.18.%d.%d %d typ host", i, 2130706431u - i,
             i / 200, i % 200 + 1, 10000 + i);
    lines.push_back(l);
  }
  for (auto _ : state) {
    vexo_p2p_ice_opt opt{};
    opt.role = VEXO_P2P_ICE_ROLE_CONTROLLING;
    snprintf(opt.ice_servers, sizeof opt.ice_servers, "[]");
    // Each pass needs a new agent, since in a kept one the lines would all be duplicates from the
    // second pass on. Creating and destroying it is timed too.
    vexo_p2p_ice* ice = nullptr;
    vexo_p2p_ice_create(&opt, &ice);
    for (const auto& l : lines) vexo_p2p_ice_add_remote_cand(ice, l.c_str());
    vexo_p2p_ice_destroy(ice);
  }
  // Counted per line, so the rates for 16 and 256 candidates can be compared directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  misc_clock_use_manual(false);
}
BENCHMARK(BM_RemoteCandidateSet)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
