// The AirKiss LAN messages: the phone's activation request on UDP 12476, the completion notice
// (the random byte, 10 times, to UDP 10000) and the discovery packet to UDP 12476.
#include <cjson/cJSON.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/os/socket.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/lan/lan_settings.h"

namespace netcfg {
namespace {

constexpr uint8_t kMagic[4] = {0xFD, 0x01, 0xFE, 0xFC};
// Bytes 0 to 3 repeat kMagic. Bytes 10 and 11 are zero here and take the packet's total length in
// ak_lan_disc_pack_init.
constexpr uint8_t kDiscHead[16] = {0xFD, 0x01, 0xFE, 0xFC, 0x00, 0x10, 0x00, 0x01,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x02};
constexpr size_t kRequestMax = 128;
constexpr int kNoticeCount = 10;
constexpr int kSockErr = -1;
constexpr int kBroadcastErr = -701;
constexpr int kSendErr = -909;

// Set by the receiving task and read by ak_lan_is_airlink_start without a lock. It stays 1 after
// the task ends, until a later run has bound its socket.
std::atomic<int> g_airlink_started{0};
std::mutex g_pack_mu;
std::vector<uint8_t> g_disc_pack;  // built once per process

// Sixteen bytes must be there before byte 15 is read. Bytes 12 to 15, taken as a big-endian
// number, must be 1 or 2; bytes 4 to 11 are not looked at.
bool is_activation_request(const uint8_t* b, size_t n) {
  if (n < 16 || std::memcmp(b, kMagic, 4) != 0) return false;
  return b[12] == 0 && b[13] == 0 && b[14] == 0 && (b[15] == 1 || b[15] == 2);
}

// A failure comes back as a negative code in place of the descriptor, so callers test for below
// zero and pass it on. On success the caller closes the socket.
int broadcast_socket() {
  const int fd = unw_socket_create(PROTOCOL_UDP);
  if (fd < 0) return kSockErr;
  if (unw_set_broadcast(fd) != 0) {
    unw_close(fd);
    return kBroadcastErr;
  }
  return fd;
}

}  // namespace

// The poll has no timeout and stop is read only between polls, so whoever ends the task must set
// stop and also make wake_fd readable. Datagrams that are not requests are dropped and the wait
// goes on.
void ak_lan_rev_active_task(const std::atomic<bool>* stop, int wake_fd) {
  PR_DEBUG("airlink_udp_receive_thread");
  const int fd = unw_socket_create(PROTOCOL_UDP);
  if (fd < 0) {
    PR_ERR("socket create failed errno:%d", errno);
    return;
  }
  unw_set_reuse(fd);
  unw_set_cloexec(fd);
  if (unw_bind(fd, 0, airkiss_lan_port()) != 0) {
    PR_ERR("bind failed errno:%d", errno);
    unw_close(fd);
    return;
  }
  g_airlink_started = 0;
  uint8_t buf[kRequestMax];
  while (!stop->load()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    std::memset(buf, 0, sizeof buf);
    const int n = unw_recvfrom(fd, buf, sizeof buf, nullptr, nullptr);
    if (n < 1) {
      PR_ERR("recvfrom failed errno:%d", errno);
      break;
    }
    if (is_activation_request(buf, static_cast<size_t>(n))) {
      PR_NOTICE("airlink start");
      g_airlink_started = 1;
      break;
    }
  }
  unw_close(fd);
}

}  // namespace netcfg

using namespace netcfg;

int ak_lan_is_airlink_start(void) {
  return g_airlink_started.load();
}

int ak_lan_disc_pack_init(const char* device_type, const char* device_id) {
  std::lock_guard<std::mutex> g(g_pack_mu);
  // The first packet built is kept: a later call returns 0 even with another type or id. A failed
  // call leaves the vector empty, so the next one tries again.
  if (!g_disc_pack.empty()) return 0;
  cJSON* root = cJSON_CreateObject();
  cJSON* info = cJSON_AddObjectToObject(root, "deviceInfo");
  if (!info || !cJSON_AddStringToObject(info, "deviceType", device_type ? device_type : "") ||
      !cJSON_AddStringToObject(info, "deviceId", device_id ? device_id : "")) {
    cJSON_Delete(root);
    return -801;
  }
  char* json = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (!json) return -3;
  const size_t n = std::strlen(json);
  g_disc_pack.assign(kDiscHead, kDiscHead + sizeof kDiscHead);
  const size_t total = sizeof kDiscHead + n;
  // The length covers head and JSON, high byte first: 300 bytes of JSON give 316, or 0x013C,
  // stored as 0x01 and 0x3C.
  g_disc_pack[10] = static_cast<uint8_t>(total >> 8);
  g_disc_pack[11] = static_cast<uint8_t>(total);
  g_disc_pack.insert(g_disc_pack.end(), json, json + n);  // no NUL
  PR_DEBUG("send buf:%s", json);
  cJSON_free(json);
  return 0;
}

int ak_lan_disc_pack_send(void) {
  std::vector<uint8_t> pack;
  {
    std::lock_guard<std::mutex> g(g_pack_mu);
    // The copy lets the lock go before the socket calls.
    pack = g_disc_pack;
  }
  if (pack.empty()) return -2;
  const int fd = broadcast_socket();
  if (fd < 0) return fd;
  unw_sendto(fd, pack.data(), static_cast<uint32_t>(pack.size()),
             unw_str2addr(lan_broadcast_addr().c_str()), airkiss_lan_port());
  unw_close(fd);
  return 0;
}

int ak_lan_nwc_fin_inform(int random) {
  const int fd = broadcast_socket();
  if (fd < 0) return fd;
  const uint8_t b = static_cast<uint8_t>(random);
  const uint32_t addr = unw_str2addr(lan_broadcast_addr().c_str());
  int r = 0;
  // r also ends the loop, so the first failed send stops the repeats.
  for (int i = 0; i < kNoticeCount && r == 0; ++i)
    if (unw_sendto(fd, &b, 1, addr, airkiss_notice_port()) != 1) r = kSendErr;
  unw_close(fd);
  return r;
}
