// STUN encode and decode per message: an ICE check with credentials, and a TURN Data indication.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/stun/stun_auth.h"
#include "p2plib/stun/stun_msg.h"

namespace {

// The key is 24 characters long; the terminating zero is not part of it.
const char kKey[] = "0123456789abcdefghijklmn";

void build_check(vexo_p2p_stun_msg* m) {
  vexo_p2p_stun_msg_init(m, 0x0001, VEXO_P2P_STUN_MAGIC, nullptr);
  vexo_p2p_stun_msg_add_uint_attr(m, VEXO_P2P_STUN_ATTR_PRIORITY, 0x6EFFFFFF);
  vexo_p2p_stun_msg_add_uint64_attr(m, VEXO_P2P_STUN_ATTR_ICE_CONTROLLING, 0xFFFFFFFF12345678ull);
  vexo_p2p_stun_msg_add_empty_attr(m, VEXO_P2P_STUN_ATTR_USE_CANDIDATE);
  vexo_p2p_stun_msg_add_string_attr(m, VEXO_P2P_STUN_ATTR_SOFTWARE, "vexo_p2p_sdk_v3.3.1", 19);
  vexo_p2p_stun_msg_add_string_attr(m, VEXO_P2P_STUN_ATTR_USERNAME, "abcd:efgh", 9);
  // The order of the last two attributes matters: STUN integrity covers what stands before it, and
  // the fingerprint has to be the last attribute of the message.
  vexo_p2p_stun_msg_add_msgint_attr(m);
  vexo_p2p_stun_msg_add_uint_attr(m, VEXO_P2P_STUN_ATTR_FINGERPRINT, 0);
}

void build_data(vexo_p2p_stun_msg* m, const std::vector<uint8_t>& payload) {
  vexo_p2p_stun_msg_init(m, 0x0017, VEXO_P2P_STUN_MAGIC, nullptr);
  vexo_p2p_sockaddr peer;
  vexo_p2p_sockaddr_parse(&peer, "198.18.0.9", 40000);
  vexo_p2p_stun_msg_add_sockaddr_attr(m, VEXO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &peer);
  vexo_p2p_stun_msg_add_binary_attr(m, VEXO_P2P_STUN_ATTR_DATA, payload.data(),
                                    static_cast<unsigned>(payload.size()));
  // No integrity attribute is added here, which is why the benchmark encodes this message with an
  // empty key.
  vexo_p2p_stun_msg_add_uint_attr(m, VEXO_P2P_STUN_ATTR_FINGERPRINT, 0);
}

vexo_p2p_buf key() {
  // The buffer type wants a mutable pointer, hence the cast. The bytes may only be read through
  // it, since writing to a const array is undefined.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(kKey)), sizeof kKey - 1};
}

void BM_EncodeCheck(benchmark::State& state) {
  vexo_p2p_stun_msg m;
  build_check(&m);
  uint8_t out[1500];
  for (auto _ : state) {
    // Encode takes the buffer by pointer, so it is set back to its full capacity for each round.
    vexo_p2p_buf b{out, sizeof out};
    benchmark::DoNotOptimize(vexo_p2p_stun_msg_encode(&m, &b, 0, key()));
  }
  vexo_p2p_stun_msg_destroy(&m);
}
BENCHMARK(BM_EncodeCheck);

void BM_DecodeAndAuthenticateCheck(benchmark::State& state) {
  vexo_p2p_stun_msg m;
  build_check(&m);
  uint8_t out[1500];
  vexo_p2p_buf b{out, sizeof out};
  vexo_p2p_stun_msg_encode(&m, &b, 0, key());
  vexo_p2p_stun_msg_destroy(&m);
  for (auto _ : state) {
    vexo_p2p_stun_msg* d = nullptr;
    vexo_p2p_stun_msg_decode(b, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM, &d, nullptr,
                             nullptr);
    // The check needs the raw bytes as well as the decoded message, because the integrity value is
    // an HMAC over the encoded form. The user name and key match those used to build the message.
    benchmark::DoNotOptimize(vexo_p2p_stun_authenticate_request(b, d, "abcd:efgh", key().base,
                                                                static_cast<int>(key().len)));
    // Every round decodes into a new message, so its release is part of the measured time.
    vexo_p2p_stun_msg_free(d);
  }
}
BENCHMARK(BM_DecodeAndAuthenticateCheck);

void BM_DataIndication(benchmark::State& state) {
  const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
  vexo_p2p_stun_msg m;
  build_data(&m, payload);
  // With an IPv4 peer the largest case needs 20 bytes of header, 12 of peer address, 4 + 1200 of
  // data and 8 of fingerprint, 1244 in all.
  uint8_t out[1600];
  for (auto _ : state) {
    vexo_p2p_buf b{out, sizeof out};
    vexo_p2p_stun_msg_encode(&m, &b, 0, {});
    vexo_p2p_stun_msg* d = nullptr;
    vexo_p2p_stun_msg_decode(b, VEXO_P2P_STUN_OPT_CHECK | VEXO_P2P_STUN_OPT_DATAGRAM, &d, nullptr,
                             nullptr);
    vexo_p2p_stun_msg_free(d);
  }
  // Only payload bytes count towards the rate, not the STUN framing, and each is counted once
  // though it is both encoded and decoded.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  vexo_p2p_stun_msg_destroy(&m);
}
BENCHMARK(BM_DataIndication)->Arg(160)->Arg(1200);

}  // namespace

int main(int argc, char** argv) {
  // The log level is set before the first benchmark starts, so logging below it does not disturb
  // the timing.
  p2p_log_set_level(P2P_LOG_FATAL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
