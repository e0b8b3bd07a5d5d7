// The device against the cloud double's MQTT and object-store side (Python, paho and
// python3-cryptography): an independent peer for the envelope, the broker credentials and
// each object store's signature.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_links.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/upload/object_store_sign.h"
#include "dp_fixture.h"
#include "mqtt_broker_fixture.h"

using namespace gwtest;
using namespace dpfix;

namespace {

// One HTTP/1.1 request on loopback; returns "status\nbody".
std::string http(uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  // Speaks raw HTTP over a fresh socket for each call, so a test controls the exact Host and
  // signed headers that go out. The reply is kept as plain text: three status digits, a newline,
  // then the body.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    // Keeps the newline even on failure, because `post` cuts the reply at the first one; a refused
    // connection then reads as status 0 with an empty body.
    return "0\n";
  }
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  // A Host given by the caller replaces the default one. The store test depends on this, since it
  // connects to loopback while naming the store's host.
  bool host = false;
  for (auto& h : headers) {
    req += h.first + ": " + h.second + "\r\n";
    host |= h.first == "Host";
  }
  if (!host) req += "Host: 127.0.0.1\r\n";
  // With "Connection: close" the peer ends the stream after its reply, so the receive loop can
  // read to the end without parsing a length.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[4096];
  ssize_t n;
  // Limits each receive to 10 seconds; a peer that goes silent ends the loop, and whatever has
  // arrived is still evaluated.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, n);
  close(fd);
  // "HTTP/1.1 200" is 12 bytes: nine for the version and the space, three for the status. Anything
  // shorter has no status to cut out at offset 9.
  if (resp.size() < 12) return "0\n";
  size_t b = resp.find("\r\n\r\n");
  return resp.substr(9, 3) + "\n" + (b == std::string::npos ? "" : resp.substr(b + 4));
}

// Owns one Python double and its temporary folder for the length of a test. The ports stay 0 until
// the process has reported them, so each test first asserts that the port it needs is not 0.
struct Double {
  pid_t pid = -1;
  std::string dir, out;
  uint16_t ctl = 0, mqtt = 0, store = 0;
  Double() {
    char tmpl[] = "/tmp/gw_double_XXXXXX";
    dir = mkdtemp(tmpl);
    out = dir + "/out.json";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes a file, which the constructor polls below to learn the
    // ports the double listens on.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Its errors go to a file, so a double left behind never holds the test runner's output open.
    const std::string err = dir + "/double.err";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string script = std::string(GW_SOURCE_DIR) + "/sim/cloud/mqtt/mqtt_double.py";
    const std::string devices = dir + "/devices";
    {
      // The inner block closes the stream, so the line is on disk before the child is spawned and
      // reads it.
      std::ofstream f(devices);
      f << "gw1:seckey-of-gw1:0123456789abcdef\n";
    }
    chmod(devices.c_str(), 0600);
    // It ends with the test, even one killed (a time-out): setpriv sets the parent-death signal
    // posix_spawn cannot, then runs it.
    const char* argv[] = {"/usr/bin/setpriv", "--pdeathsig",   "KILL",  "--",
                          "/usr/bin/python3", script.c_str(),  "--dir", dir.c_str(),
                          "--device-file",    devices.c_str(), nullptr};
    posix_spawn(&pid, argv[0], &fa, nullptr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // An empty or half-written file does not parse, which counts as not ready and is tried again.
    // If the wait runs out, the ports keep their 0.
    wait_until([&] {
      std::ifstream f(out);
      std::stringstream ss;
      ss << f.rdbuf();
      cJSON* j = cJSON_Parse(ss.str().c_str());
      if (!j) return false;
      ctl = (uint16_t)cJSON_GetObjectItem(j, "ctl_port")->valueint;
      mqtt = (uint16_t)cJSON_GetObjectItem(j, "mqtt_port")->valueint;
      store = (uint16_t)cJSON_GetObjectItem(j, "store_port")->valueint;
      cJSON_Delete(j);
      return true;
    });
  }
  ~Double() {
    // The process is stopped before its folder is removed, so it cannot write there during the
    // removal.
    stop(pid);
    Mosquitto::run({"rm", "-rf", dir});
  }
  std::string post(const std::string& path, const std::string& body) {
    // The control port wants the header that the double wrote into its folder, so it is read from
    // there on each call. The status line is dropped and only the body returned.
    std::string r = http(ctl, "POST", path, body, {double_auth_header(dir)});
    return r.substr(r.find('\n') + 1);
  }
};

// Sends any broker name to loopback, with the address in network byte order, so the test needs no
// DNS.
int resolve_local(const char*, uint32_t* addr) {
  *addr = htonl(INADDR_LOOPBACK);
  return 0;
}
// Takes the place of the random source for the reconnect back-off, and gives 0 whatever the
// argument.
uint32_t no_wait(uint32_t) {
  return 0;
}

TEST(CloudDouble, CommandsAcksAndReportsThroughTheDouble) {
  Double dbl;
  ASSERT_NE(dbl.ctl, 0);
  Device d;
  install(d);
  GW_VIEW_S v = gw_view_get();
  snprintf(v.mq_url, sizeof v.mq_url, "mqtt.double.test");
  v.mqs_url[0] = 0;
  v.mq_port = dbl.mqtt;
  gw_view_set(&v);
  // Both hooks go in before `mqc_app_init`, so that the first connection attempt already uses
  // them.
  mqtt_set_resolver(resolve_local);
  mqtt_set_backoff_random(no_wait);
  smart_frame_init();
  mqc_app_release();  // a client another test started is not this broker's
  gw_mqc_install();
  ASSERT_EQ(mqc_app_init(0), 0);
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  // A command with an ackId: acknowledged with protocol 26, handed to the application.
  dbl.post("/mqtt/cmd",
           R"({"devId":"gw1","protocol":5,"data":{"dps":{"101":"b"}},"ackId":"a-17"})");
  ASSERT_TRUE(wait_until([] {
    // The lock guards the record of received commands, which is filled while this test is polling
    // it.
    std::lock_guard<std::mutex> lk(seen().mu);
    return !seen().obj.empty();
  }));
  {
    std::lock_guard<std::mutex> lk(seen().mu);
    EXPECT_EQ(seen().obj[0], "1 0 - | 101:3:1");
  }
  OBJ_DP_S dp{2, PROP_VALUE, {}, 0};
  dp.value.dp_value = 64;
  ASSERT_EQ(dev_report_dp_json_async(nullptr, &dp, 1, 0), 0);
  std::string seen_reports;
  // Report and acknowledgement arrive in their own time, so the log is fetched again until it
  // shows both: protocol 4 for the data point, 26 for the ackId. The patterns have a space after
  // each colon because they match the double's JSON text literally.
  ASSERT_TRUE(wait_until([&] {
    seen_reports = dbl.post("/mqtt/reports", "{}");
    return seen_reports.find(R"("protocol": 4)") != std::string::npos &&
           seen_reports.find(R"("protocol": 26)") != std::string::npos;
  })) << seen_reports;
  EXPECT_NE(seen_reports.find(R"("ackId": "a-17")"), std::string::npos);
  EXPECT_NE(seen_reports.find(R"("dps": {"2": 64})"), std::string::npos);
  EXPECT_NE(seen_reports.find(R"("qos": 1)"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return d.pv(2) == PV_STAT_CLOUD; }));
  // The client is released while the hooks are still in place; only then are the defaults restored
  // for later tests.
  mqc_app_release();
  mqtt_set_backoff_random(nullptr);
  mqtt_set_resolver(nullptr);
}

TEST(CloudDouble, ObjectStoreChecksEachProvidersSignature) {
  Double dbl;
  ASSERT_NE(dbl.store, 0);
  struct Case {
    const char* provider;
    const char* token;
    const char* status;
  } cases[] = {
      {"oss", "tok-1", "200"}, {"s3", "tok-2", "200"}, {"azure", "?sv=2021-08-06&sig=abc", "201"}};
  for (auto& c : cases) {
    std::string creds =
        std::string(R"({"provider":")") + c.provider +
        R"(","ak":"AK1","sk":"SECRET","bucket":"bkt","endpoint":"store.test","region":"eu-west-1","token":")" +
        c.token + "\"}";
    // Gives the store the same credentials as `cfg` below, so a correct signature must match on
    // both sides.
    dbl.post("/store/creds", creds);
    CLOUD_STORAGE_CFG_S cfg{};
    snprintf(cfg.provider, sizeof cfg.provider, "%s", c.provider);
    snprintf(cfg.ak, sizeof cfg.ak, "AK1");
    snprintf(cfg.sk, sizeof cfg.sk, "SECRET");
    snprintf(cfg.bucket, sizeof cfg.bucket, "bkt");
    snprintf(cfg.endpoint, sizeof cfg.endpoint, "store.test");
    snprintf(cfg.region, sizeof cfg.region, "eu-west-1");
    snprintf(cfg.token, sizeof cfg.token, "%s", c.token);
    snprintf(cfg.content_type, sizeof cfg.content_type, "image/jpeg");
    snprintf(cfg.obj_key, sizeof cfg.obj_key, "/detect/1.jpg");
    std::string url = object_store_url(&cfg, "http", "/detect", "1.jpg");
    std::string path = url.substr(url.find('/', 7));
    std::string host = std::string("bkt.store.test");
    // Azure's host is the account followed directly by the endpoint, with no dot added: "AK1" and
    // "store.test" give "AK1store.test".
    if (!strcmp(c.provider, "azure")) host = "AK1store.test";
    // Signs afresh with the given secret on each call, and sends the same host and content type
    // that the signature covers.
    auto send_with = [&](const char* sk) {
      snprintf(cfg.sk, sizeof cfg.sk, "%s", sk);
      std::vector<std::pair<std::string, std::string>> h = {{"Host", host},
                                                            {"Content-Type", cfg.content_type}};
      for (auto& p : object_store_headers(&cfg, sdk_time_s())) h.push_back(p);
      std::string r = http(dbl.store, "PUT", path, "picture-bytes", h);
      return r.substr(0, 3);
    };
    EXPECT_EQ(send_with("SECRET"), c.status) << c.provider;
    // Azure is authorised by the token in the URL, not by a signature made with the secret, so a
    // wrong secret would show nothing there.
    if (strcmp(c.provider, "azure")) {
      EXPECT_EQ(send_with("WRONG"), "403") << c.provider;
    }
  }
  std::string log = dbl.post("/store/log", "{}");
  // The bucket is part of the host name for oss and s3, but the first path segment for azure,
  // hence the two forms in the log.
  EXPECT_NE(log.find(R"("/detect/1.jpg")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("/bkt/detect/1.jpg?sv=2021-08-06&sig=abc")"), std::string::npos) << log;
}

}  // namespace
