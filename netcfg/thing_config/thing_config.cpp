/*
 * Runs one transmission at a time. A start encodes SSID, password and token into a context, arms
 * its timer message and publishes the context in thing_config; each tick then sends one datagram
 * and arms the next tick. A run ends by its time limit, by a timer that cannot be armed, or by a
 * stop, and in each case the context is first taken out of thing_config under g_mu and then
 * released. The MQTT handler drives the same start and stop, with the SSID and password from the
 * gateway's records.
 */
#include "netcfg/thing_config/thing_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/crypto/crc.h"
#include "base/log/log.h"
#include "cloud/port/cmmod.h"
#include "cloud/records/gw_cntl.h"
#include "netcfg/lan/lan_settings.h"
#include "netcfg/thing_config/tc_encoder.h"

namespace netcfg {
namespace {

constexpr uint32_t kMinTimeoutS = 30;
// Must equal the tick length in tc_encoder.cpp: timer_cb tells a pause from an ordinary tick by
// comparing with it.
constexpr uint32_t kTickMs = 10;
constexpr uint8_t kPayload = 0x32;

// Guards the context against the ticks on "cmmod" and starts and stops from other threads.
std::recursive_mutex g_mu;
// Kept across stops: a new run goes on where the last one stopped (its rounds counted anew).
TcSchedule g_sched;
std::atomic<int (*)(int)> g_socket_cb{nullptr};

// The -1 matters as much as the close: it makes the next send open a new socket.
void close_socket(THING_CONFIG_S& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

// Frees a context taken out of thing_config. Its timer message is released outside g_mu: from
// another thread the release waits for a tick that may be waiting for g_mu.
void release(THING_CONFIG_S* c) {
  // Null is normal here: a stop with nothing running takes out a null context.
  if (!c) return;
  if (c->tc_tm) cmmod_release_tm_msg(c->tc_tm);
  close_socket(*c);
  delete c;
}

// Takes the running context out of thing_config (under g_mu).
THING_CONFIG_S* take_context() {
  THING_CONFIG_S* c = thing_config;
  thing_config = nullptr;
  return c;
}

// A new socket, with the socket callback applied: false when there is none to send with.
bool open_socket(THING_CONFIG_S& c) {
  c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    PR_ERR("thing_config socket create failed");
    return false;
  }
  const std::string ifaddr = thing_config_if();
  // Without an address the system picks the outgoing interface. The socket callback runs after
  // this, so it can still override the choice.
  if (!ifaddr.empty()) {
    in_addr a{};
    a.s_addr = inet_addr(ifaddr.c_str());
    setsockopt(c.fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  }
  if (int (*cb)(int) = g_socket_cb.load()) {
    const int r = cb(c.fd);
    if (r != 0) {
      PR_ERR("s_socket_cb failed... ret:%d", r);
      return false;
    }
  }
  return true;
}

// Callers hold g_mu. The socket is opened on the first send, not at start; when that fails, only
// this entry is lost, and the next send tries again.
void send_entry(THING_CONFIG_S& c, const uint8_t e[3]) {
  if (c.fd < 0 && !open_socket(c)) return;
  char group[20];
  std::snprintf(group, sizeof group, "226.%d.%d.%d", e[0], e[1], e[2]);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(thing_config_port());
  to.sin_addr.s_addr = inet_addr(group);
  // The three entry bytes travel in the destination address; the payload is the same byte each
  // time. After a failed send the socket is dropped, so that the next entry gets a fresh one.
  if (::sendto(c.fd, &kPayload, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) {
    PR_ERR("thingconfig sendto failed... errno:%d", errno);
    close_socket(c);
  }
}

void timer_cb(TM_MSG_S*) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  // A tick that waited for g_mu while a stop took the context arrives here with nothing to send.
  if (!thing_config) return;
  THING_CONFIG_S& c = *thing_config;
  send_entry(c, g_sched.next(c.head, c.items, &c.round));
  // The limit counts ticks, not elapsed time. At 30 s, ticks 1 to 3000 arm a successor and tick
  // 3001 sends the last entry; with the six 1 s pauses the run lasts about 36 s.
  const uint32_t next = tc_next_delay(++c.ticks, c.timeout_s);
  if (next == 0) {
    PR_NOTICE("send finish...");
    release(take_context());  // on the "cmmod" thread itself: no wait
    return;
  }
  if (next != kTickMs) PR_DEBUG(">>>>>>>>>>>>>>>>>>>stop 1s<<<<<<<<<<<<<<<<<<<<<<<<");
  if (cmmod_start_tm_msg(c.tc_tm, next, 0) != 0) {
    // The transmission stops here, and so does its context: left in place it would read as
    // running, and every later start would return without sending.
    PR_ERR("thing_config timer start failed");
    release(take_context());
  }
}

// Fills items in the order TcSchedule sends them: SSID, password, token. On an error some items
// may be filled already, so the caller must discard the context.
int encode_items(THING_CONFIG_S& c, const char* ssid, const char* passwd, const char* token) {
  auto bytes = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  const uint32_t s_len = static_cast<uint32_t>(std::strlen(ssid));
  if (tc_encode_item(TC_ITEM_SSID, bytes(ssid), s_len, hash_crc32(bytes(ssid), s_len),
                     &c.items[0]) != 0) {
    PR_ERR("ssid too long for one item: %u bytes", s_len);
    return -2;
  }
  if (passwd && *passwd) {
    std::vector<uint8_t> cipher;
    const int r = tc_password_cipher(passwd, &cipher);
    if (r != 0) {
      PR_ERR("aes128_cbc_encode_raw error...:%d", r);
      return r;
    }
    const uint32_t p_len = static_cast<uint32_t>(std::strlen(passwd));
    // The length is that of the cipher text, but the CRC covers the plain password: "secret12"
    // gives length 16 and 8 + 3 = 11 entries. The longest password that fits has 47 characters (48
    // bytes of cipher text); 48 characters would need 64 bytes.
    if (tc_encode_item(TC_ITEM_PASSWD, cipher.data(), static_cast<uint32_t>(cipher.size()),
                       hash_crc32(bytes(passwd), p_len), &c.items[1]) != 0) {
      PR_ERR("password too long for one item: %u bytes", p_len);
      return -2;
    }
  } else {
    // Cannot fail: null data is accepted with length 0.
    tc_encode_item(TC_ITEM_PASSWD, nullptr, 0, 0, &c.items[1]);
  }
  const uint32_t t_len = static_cast<uint32_t>(std::strlen(token));
  if (tc_encode_item(TC_ITEM_TOKEN, bytes(token), t_len, hash_crc32(bytes(token), t_len),
                     &c.items[2]) != 0) {
    PR_ERR("token too long for one item: %u bytes", t_len);
    return -2;
  }
  return 0;
}

}  // namespace

// Recursive, so a holder may still call thing_config_running(). A holder on a thread other than
// "cmmod" must not call thing_config_stop(), whose release would then wait for a tick that waits
// for this lock.
std::recursive_mutex& thing_config_lock() {
  return g_mu;
}

int thing_config_running() {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  return thing_config ? 1 : 0;
}

}  // namespace netcfg

using namespace netcfg;

THING_CONFIG_S* thing_config = nullptr;

int thing_config_start(const char* ssid, const char* passwd, const char* token,
                       uint32_t timeout_s) {
  PR_NOTICE("thing_config_start");
  if (!ssid || !token) return -2;
  std::lock_guard<std::recursive_mutex> g(g_mu);
  if (thing_config) return 0;
  PR_NOTICE("ssid:%s", ssid);
  // The parentheses zero the fields, so release() finds a null tc_tm if encoding fails. A zero fd
  // would be a valid descriptor, hence the -1 below.
  auto* c = new (std::nothrow) THING_CONFIG_S();
  if (!c) {
    PR_ERR("Malloc failed...");
    return -3;
  }
  c->fd = -1;
  c->timeout_s = std::max(timeout_s, kMinTimeoutS);
  std::memcpy(c->head, kTcHeader, sizeof c->head);
  int r = encode_items(*c, ssid, passwd, token);
  if (r == 0 && (r = cmmod_cr_tm_msg_hand(timer_cb, nullptr, &c->tc_tm)) != 0)
    PR_ERR("thing_config->tc_tm create failed");
  // The timer is armed before the context is published. g_mu is held until both are done, so an
  // early tick waits and then finds thing_config set.
  if (r == 0 && (r = cmmod_start_tm_msg(c->tc_tm, kTickMs, 0)) != 0)
    PR_ERR("thing_config->tc_tm start failed");
  if (r != 0) {
    release(c);  // not yet anybody's: its timer message never ticked
    return r;
  }
  thing_config = c;
  return 0;
}

void thing_config_stop(void) {
  PR_NOTICE("thing_config_stop");
  THING_CONFIG_S* c;
  {
    std::lock_guard<std::recursive_mutex> g(g_mu);
    c = take_context();
  }
  release(c);
}

// Takes no lock, hence the atomic. A new callback applies to the next socket opened, not to one
// already open.
void thing_config_reg_socket_cb(int (*cb)(int fd)) {
  g_socket_cb = cb;
}

// Uses the run's socket but leaves the schedule and the tick count alone, so the run's own
// sequence is not shifted. Does nothing while stopped.
void thing_config_multicast_senddata(uint8_t b1, uint8_t b2, uint8_t b3) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  if (!thing_config) return;
  const uint8_t e[3] = {b1, b2, b3};
  send_entry(*thing_config, e);
}

int thing_config_mqc_handle(cJSON* root) {
  const cJSON* data = cJSON_GetObjectItem(root, "data");
  const cJSON* stat = cJSON_GetObjectItem(data, "stat");
  // One check covers a missing "data", a missing "stat" and a "stat" of another type, since cJSON
  // lookups and type tests accept null.
  if (!cJSON_IsString(stat)) return 0;
  PR_DEBUG("stat:%s", stat->valuestring);
  if (std::strcmp(stat->valuestring, "stop") == 0) {
    PR_NOTICE("mq thingconfig stop");
    thing_config_stop();
    return 0;
  }
  if (std::strcmp(stat->valuestring, "start") != 0) return 0;
  const cJSON* token = cJSON_GetObjectItem(data, "token");
  const cJSON* timeout = cJSON_GetObjectItem(data, "timeout");
  if (!cJSON_IsString(token) || !cJSON_IsNumber(timeout)) return 0;
  PR_DEBUG("token:%zu chars", std::strlen(token->valuestring));
  PR_DEBUG("timeout:%d", timeout->valueint);
  PR_NOTICE("mq thingconfig start");
  GW_CNTL_S* g = get_gw_cntl();
  // Copies are taken under the record lock, so the start below works on stable strings without
  // holding that lock.
  gw_cntl_rec_lock();
  const std::string ssid = g->gw_wsm.ssid, passwd = g->gw_wsm.passwd;
  gw_cntl_rec_unlock();
  // A zero or negative timeout becomes 0, which the start raises to 30 s; cast directly, -1 would
  // become a huge limit. A failed start is logged but not returned.
  const int r =
      thing_config_start(ssid.c_str(), passwd.c_str(), token->valuestring,
                         timeout->valueint > 0 ? static_cast<uint32_t>(timeout->valueint) : 0);
  if (r != 0) PR_ERR("thing_config_start error:%d", r);
  return 0;
}
