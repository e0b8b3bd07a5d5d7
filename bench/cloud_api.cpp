// Cost of signing and encrypting one cloud API request, of decoding a reply, and signed calls
// per second against the cloud double on loopback (a fresh TLS handshake per call, as the
// device does: every request runs on its own session).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <string>

#include "cloud/api/cloud_api.h"
#include "cloud/api/signed_post.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"

namespace {

const char kKey[] = "0123456789abcdef";

void BM_SignAndEncryptRequest(benchmark::State& st) {
  const char body[] = R"({"devId":"vdev0123456789abcd","offset":"0","limit":"30"})";
  CLOUD_QUERY_S q{"vexo.device.timer.get", "4.0",   nullptr,
                  "vdev0123456789abcd",    nullptr, 1700000000};
  std::string query, form;
  for (auto _ : st) {
    cloud_sign_query(&q, kKey, &query);
    cloud_encrypt_form(body, 1700000000, kKey, &form);
    benchmark::DoNotOptimize(form.data());
  }
}
BENCHMARK(BM_SignAndEncryptRequest);

void BM_DecodeSignedReply(benchmark::State& st) {
  std::string reply;
  cloud_encode_reply(
      R"({"t":1700000001,"success":true,"result":{"count":0,"lastFetchTime":1700000000}})",
      1700000001, kKey, &reply);
  for (auto _ : st) {
    cJSON* r = nullptr;
    cloud_decode_reply(reply.data(), reply.size(), kKey, 1, &r, nullptr, nullptr);
    cJSON_Delete(r);
  }
}
BENCHMARK(BM_DecodeSignedReply);

void BM_SignedCallAgainstDouble(benchmark::State& st) {
  bench::CloudDouble d;
  if (!d.start({"--no-plugins"}, "benchuuid:benchauthkey0123456789abcdef01", "AYbench123wxyz") ||
      vexo_tls_set_builtin_ca_file(d.text("ca_der").c_str()) != 0) {
    st.SkipWithError("cloud double did not start");
    return;
  }
  const std::string url = d.text("api_url");
  for (auto _ : st) {
    cJSON* r = nullptr;
    int ret = httpc_gw_get_urlcfg_v41(url.c_str(), "benchuuid", "benchauthkey0123456789abcdef01",
                                      "bench123", "AY", &r);
    cJSON_Delete(r);
    if (ret != 0) {
      st.SkipWithError("signed call failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SignedCallAgainstDouble)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
