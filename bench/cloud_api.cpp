// Cost of signing and encrypting one cloud API request, of decoding a reply, and signed calls
// per second against the cloud double on loopback (a fresh TLS handshake per call, as the
// device does: every request runs on its own session).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/api/cloud_api.h"
#include "cloud/api/signed_post.h"
#include "cloud/tls/tls_wrapper.h"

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

struct Double {
  pid_t pid = -1;
  std::string dir, url, ca;
  bool start() {
    char tmpl[] = "/tmp/bench-double-XXXXXX";
    dir = mkdtemp(tmpl);
    // This file lives in <source>/bench/; the double in <source>/sim/cloud/.
    std::string here = __FILE__;
    std::string script = here.substr(0, here.rfind("/bench/")) + "/sim/cloud/double.py";
    pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 1);
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--dir", dir.c_str(),
            "--no-plugins", "--device", "benchuuid:benchauthkey0123456789abcdef01", "--token",
            "AYbench123wxyz", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
      std::ifstream f(dir + "/double.json");
      std::stringstream s;
      s << f.rdbuf();
      cJSON* j = cJSON_Parse(s.str().c_str());
      if (j) {
        url = cJSON_GetObjectItem(j, "api_url")->valuestring;
        ca = cJSON_GetObjectItem(j, "ca_der")->valuestring;
        cJSON_Delete(j);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  ~Double() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
  }
};

void BM_SignedCallAgainstDouble(benchmark::State& st) {
  Double d;
  if (!d.start() || vexo_tls_set_builtin_ca_file(d.ca.c_str()) != 0) {
    st.SkipWithError("cloud double did not start");
    return;
  }
  for (auto _ : st) {
    cJSON* r = nullptr;
    int ret = httpc_gw_get_urlcfg_v41(d.url.c_str(), "benchuuid", "benchauthkey0123456789abcdef01",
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
