// The MQTT link over TLS against the cloud double's broker: the gateway's own TLS transport with
// the broker's name and certificate checked against the cloud's CA, enveloped commands sent by
// the double reaching the application, and brokers the gateway must not trust refused.
#include <gtest/gtest.h>

#include <string>

#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_links.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/tls/tls_wrapper.h"
#include "dp_fixture.h"
#include "full_double_fixture.h"
#include "mqtt_broker_fixture.h"

using namespace fulldbl;
using namespace dpfix;
using gwtest::wait_until;

namespace {

uint32_t mqtt_tls_no_wait(uint32_t) {
  return 0;
}

struct MqttTls : ::testing::Test {
  static FullDouble* dbl;
  Device d;
  static void SetUpTestSuite() {
    dbl = new FullDouble;
    ASSERT_TRUE(dbl->start());
  }
  static void TearDownTestSuite() {
    delete dbl;
    dbl = nullptr;
  }
  void SetUp() override {
    install(d);
    smart_frame_init();
    mqtt_set_backoff_random(mqtt_tls_no_wait);
  }
  void TearDown() override {
    mqc_app_release();
    mqtt_set_backoff_random(nullptr);
    vexo_tls_set_builtin_ca_file(dbl->d.ca_der.c_str());
    cmmod_drain();
  }
  // Starts the gateway's link to the double's TLS listener under that broker name.
  void connect_to(const char* host) {
    mqc_app_release();
    ASSERT_EQ(dbl->connect_tls(host), 0);
  }
};
FullDouble* MqttTls::dbl = nullptr;

TEST_F(MqttTls, EnvelopedCommandsReachTheApplicationAndReportsAreAcknowledged) {
  connect_to("localhost");
  ASSERT_TRUE(wait_until([] { return mqc_get_conn_stat() == 1; }));
  dbl->post("/mqtt/reports", R"({"clear":true})");
  dbl->post("/mqtt/cmd", R"({"devId":"gw1","protocol":5,"data":{"dps":{"1":true,"101":"auto"}}})");
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lk(seen().mu);
    return !seen().obj.empty();
  }));
  {
    std::lock_guard<std::mutex> lk(seen().mu);
    EXPECT_EQ(seen().obj[0], "1 0 - | 1:0:1 101:3:2");  // from the cloud, over MQTT
  }
  OBJ_DP_S dp{2, PROP_VALUE, {}, 0};
  dp.value.dp_value = 77;
  ASSERT_EQ(dev_report_dp_json_async(nullptr, &dp, 1, 0), 0);
  std::string reports;
  ASSERT_TRUE(wait_until([&] {
    reports = dbl->post("/mqtt/reports", "{}");
    return reports.find(R"("dps": {"2": 77})") != std::string::npos;
  })) << reports;
  EXPECT_NE(reports.find(R"("qos": 1)"), std::string::npos) << reports;
  ASSERT_TRUE(wait_until([&] { return d.pv(2) == PV_STAT_CLOUD; }));
}

TEST_F(MqttTls, BrokerWithAnUntrustedCertificateOrAnotherNameIsRefused) {
  struct Case {
    const char* why;
    const char* host;
    bool unrelated_ca;
  } cases[] = {
      {"certificate signed by a CA the gateway does not trust", "localhost", true},
      {"certificate for another name than the broker's", "127.0.0.1", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(vexo_tls_set_builtin_ca_file(c.unrelated_ca ? dbl->unrelated_ca.c_str()
                                                          : dbl->d.ca_der.c_str()),
              0);
    connect_to(c.host);
    // Two handshakes refused in a row, and the link never came up.
    ASSERT_TRUE(wait_until([] {
      MQTT_CLIENT_S* cl = mqc_app_client();
      return cl && mqtt_client_fail_cnt(cl) >= 2;
    }));
    EXPECT_NE(mqc_get_conn_stat(), 1);
    mqc_app_release();
  }
  std::lock_guard<std::mutex> lk(seen().mu);
  EXPECT_TRUE(seen().obj.empty());
}

}  // namespace
