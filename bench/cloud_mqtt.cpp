// QoS 1 publish rate and round-trip time of the gateway's MQTT client against libmosquitto's
// client, side by side on the same mosquitto broker on loopback.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/mqtt/mqtt_client.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/tests/mqtt_broker_fixture.h"

namespace {

// Sends one payload to one topic through two clients, each connected on first use and then kept
// for later runs. Both report acknowledgements to on_ack, which counts successes in an Acks under
// its mutex and wakes the benchmark thread. The rate benchmarks hold back while eight are
// outstanding; the round-trip ones wait until the count passes its value from before the publish.
const char* kTopic = "smart/device/out/dev1";
const std::string kPayload(200, 'r');  // the size of a typical enveloped report

// By the time the exit handler calls broker(), m is set, so it gets the existing object rather
// than starting another.
gwtest::Mosquitto& broker() {
  static gwtest::Mosquitto* m = [] {
    auto* b = new gwtest::Mosquitto("dev1", "0123456789abcdef");
    // The broker never outlives the run, nor its folder (its log grows by tens of MB a run).
    std::atexit([] { delete &broker(); });
    return b;
  }();
  return *m;
}

int resolve_local(const char*, uint32_t* addr) {
  *addr = htonl(INADDR_LOOPBACK);
  return 0;
}

struct Acks {
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;
};

void on_ack(int rc, void* p) {
  auto* a = static_cast<Acks*>(p);
  {
    std::lock_guard<std::mutex> lk(a->mu);
    a->done += rc == 0;
  }
  a->cv.notify_all();
}

MQTT_CLIENT_S* gw_client() {
  static MQTT_CLIENT_S* c = [] {
    cmmod_init();  // the client's timers and keep-alive run there
    // The resolver is in place before the client starts, and the wait below keeps connection
    // set-up out of the callers' timed loops.
    mqtt_set_resolver(resolve_local);
    const char* hosts[] = {"broker.test"};
    MQ_CLIENT_IF_S mi{"smart/device/in/dev1", "dev1", "dev1", "0123456789abcdef"};
    MQTT_CLIENT_S* h = nullptr;
    create_mqtt_hand(
        hosts, 1, broker().port, 0, &mi, 60, [](const uint8_t*, uint32_t) {}, &h);
    mqtt_client_start(h, "bench_gw");
    gwtest::wait_until([h] { return get_mqtt_conn_stat(h) == 1; });
    return h;
  }();
  return c;
}

// Reports per second with up to 8 acknowledgements outstanding (the client's QoS 1 slots).
void BM_GatewayClientQos1Rate(benchmark::State& st) {
  MQTT_CLIENT_S* c = gw_client();
  Acks a;
  int64_t sent = 0;
  for (auto _ : st) {
    {
      std::unique_lock<std::mutex> lk(a.mu);
      // With 11 sent and 3 acknowledged, 8 are outstanding and this waits; a fourth
      // acknowledgement lets the next publish go. The lock is released before publishing so that
      // on_ack can take it.
      a.cv.wait_for(lk, std::chrono::seconds(5), [&] { return sent - a.done < 8; });
    }
    // Only accepted publishes count, or the final wait would expect acknowledgements that cannot
    // come.
    if (mqtt_publish_async(c, kTopic, 1, (const uint8_t*)kPayload.data(), kPayload.size(), 15,
                           on_ack, &a) == 0)
      sent++;
  }
  std::unique_lock<std::mutex> lk(a.mu);
  a.cv.wait_for(lk, std::chrono::seconds(10), [&] { return a.done >= sent; });
  st.counters["reports_per_s"] = benchmark::Counter((double)a.done, benchmark::Counter::kIsRate);
}

// One report at a time: publish, wait for the PUBACK.
void BM_GatewayClientQos1RoundTrip(benchmark::State& st) {
  MQTT_CLIENT_S* c = gw_client();
  Acks a;
  for (auto _ : st) {
    // Read before the publish: an acknowledgement that beats the wait already makes its condition
    // true, so no wake-up is missed.
    int64_t before;
    {
      std::lock_guard<std::mutex> lk(a.mu);
      before = a.done;
    }
    mqtt_publish_async(c, kTopic, 1, (const uint8_t*)kPayload.data(), kPayload.size(), 15, on_ack,
                       &a);
    std::unique_lock<std::mutex> lk(a.mu);
    a.cv.wait_for(lk, std::chrono::seconds(5), [&] { return a.done > before; });
  }
}

struct Mosq {
  mosquitto* m = nullptr;
  Acks a;
  Mosq() {
    mosquitto_lib_init();
    m = mosquitto_new("dev1-mosq", true, this);
    mosquitto_username_pw_set(m, "cloud", "cloudpw");
    // The same limit as the gateway client's eight slots, so both run with equal windows.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, 8);
    // The gateway's client sets TCP_NODELAY on its socket: both send each packet at once.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // For QoS 1 libmosquitto calls this when the PUBACK arrives, hence the fixed rc of 0.
    mosquitto_publish_callback_set(
        m, [](mosquitto*, void* self, int) { on_ack(0, &static_cast<Mosq*>(self)->a); });
    mosquitto_connect(m, "127.0.0.1", broker().port, 60);
    mosquitto_loop_start(m);
  }
};

Mosq& mosq() {
  static Mosq* m = new Mosq;
  return *m;
}

void BM_LibmosquittoQos1Rate(benchmark::State& st) {
  Mosq& m = mosq();
  // m.a outlives each run, so counting starts from base: with base 500, sent 10 and done 503, 7
  // are outstanding.
  int64_t sent = 0, base;
  {
    std::lock_guard<std::mutex> lk(m.a.mu);
    base = m.a.done;
  }
  for (auto _ : st) {
    {
      std::unique_lock<std::mutex> lk(m.a.mu);
      m.a.cv.wait_for(lk, std::chrono::seconds(5), [&] { return sent - (m.a.done - base) < 8; });
    }
    if (mosquitto_publish(m.m, nullptr, kTopic, (int)kPayload.size(), kPayload.data(), 1, false) ==
        MOSQ_ERR_SUCCESS)
      sent++;
  }
  // Draining keeps this run's late acknowledgements out of the next run's count.
  std::unique_lock<std::mutex> lk(m.a.mu);
  m.a.cv.wait_for(lk, std::chrono::seconds(10), [&] { return m.a.done - base >= sent; });
  st.counters["reports_per_s"] =
      benchmark::Counter((double)(m.a.done - base), benchmark::Counter::kIsRate);
}

void BM_LibmosquittoQos1RoundTrip(benchmark::State& st) {
  Mosq& m = mosq();
  for (auto _ : st) {
    int64_t before;
    {
      std::lock_guard<std::mutex> lk(m.a.mu);
      before = m.a.done;
    }
    mosquitto_publish(m.m, nullptr, kTopic, (int)kPayload.size(), kPayload.data(), 1, false);
    std::unique_lock<std::mutex> lk(m.a.mu);
    m.a.cv.wait_for(lk, std::chrono::seconds(5), [&] { return m.a.done > before; });
  }
}

}  // namespace

// Wall-clock time, since the benchmark thread sleeps while it waits and its CPU time would
// overstate the rate.
BENCHMARK(BM_GatewayClientQos1Rate)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibmosquittoQos1Rate)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GatewayClientQos1RoundTrip)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_LibmosquittoQos1RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
