/*
 * Sorts captured frames by their first bytes and hands the addresses or fields found inside to one
 * of four registered callbacks. Registration puts the radio in sniffer mode, stores the callbacks
 * under a mutex and then turns capture on with __sniffer_cb, which copies the callbacks for each
 * frame and passes them to sniffer_classify. The radio calls go through a replaceable table,
 * g_ops.
 */
#include "netcfg/sniffer/frame_classifier.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/log/log.h"
#include "netcfg/wifi/wf_adapter.h"
#include "platform/byte_order.h"

namespace netcfg {
namespace {

constexpr uint8_t kBeacon = 0x80;
constexpr uint8_t kMimoMarker = 0xFF;
constexpr uint16_t kHeaderLen = 24;  // frame control to sequence control
constexpr uint16_t kBeaconIes = 36;  // header, timestamp, interval, capabilities
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kMulticast[3] = {0x01, 0x00, 0x5E};

const NwCfgWifiOps kAdapter = {wf_all_ap_scan,       wf_release_ap,  wf_set_cur_channel,
                               wf_get_cur_channel,   wf_sniffer_set, wf_wk_mode_set,
                               wf_station_disconnect};
std::atomic<const NwCfgWifiOps*> g_ops{&kAdapter};

std::mutex g_cbs_mu;
SnifferCbs g_cbs{};
bool g_cbs_set = false;

// SSID, rates and DS parameter set, in this order, each inside the frame.
void beacon(const uint8_t* f, uint16_t len, const SnifferCbs& cbs) {
  const uint8_t* ie[3];
  const uint8_t want[3] = {0, 1, 3};
  const char* what[3] = {"ssid", "rate", "channel"};
  uint32_t at = kBeaconIes;
  for (int k = 0; k < 3; ++k) {
    // The first test proves that the id and length bytes can be read before the second one uses
    // the length. An SSID of 4 bytes at 36 ends at 42, where the rates must start.
    if (at + 2 > len || at + 2 + f[at + 1] > len) {
      PR_TRACE("beacon %s element outside the frame", what[k]);
      return;
    }
    if (f[at] != want[k]) {
      PR_TRACE("beacon %s id error:%d", what[k], f[at]);
      return;
    }
    ie[k] = f + at;
    at += 2 + f[at + 1];
  }
  if (ie[2][1] < 1) return;
  cbs.beacon(reinterpret_cast<const char*>(ie[0] + 2), ie[0][1], f + 16, ie[2][2]);
}

void mimo(const uint8_t* f, uint16_t len, const SnifferCbs& cbs) {
  if (len < 1 + MIMO_REC_LEN) {
    PR_TRACE("mimo record too short: %u", len);
    return;
  }
  const uint8_t* r = f + 1;
  MIMO_REC_S rec;
  rec.rssi = static_cast<int8_t>(r[0]);
  rec.type =
      static_cast<int32_t>(static_cast<uint32_t>(r[4]) | static_cast<uint32_t>(r[5]) << 8 |
                           static_cast<uint32_t>(r[6]) << 16 | static_cast<uint32_t>(r[7]) << 24);
  rec.len = plat::get_le16(r + 8);
  rec.channel = r[10];
  rec.further = r[11];
  cbs.mimo(&rec, len);
}

}  // namespace

void sniffer_classify(const uint8_t* f, uint16_t len, const SnifferCbs& cbs) {
  if (!f || len < 1) return;
  if (f[0] == kBeacon) return beacon(f, len, cbs);
  // 0xFF also has bit 0x08 set, so the marker must be tested before the data-frame check below.
  if (f[0] == kMimoMarker) return mimo(f, len, cbs);
  if (!(f[0] & 0x08) || len < kHeaderLen) return;
  // The To-DS and From-DS bits decide which address field holds which address. Frames with both or
  // neither set are dropped.
  const uint8_t ds = f[1] & 3;
  const uint8_t *da, *sa, *bssid;
  int direction;
  if (ds == 1) {  // to the access point
    bssid = f + 4;
    sa = f + 10;
    da = f + 16;
    direction = 0;
  } else if (ds == 2) {  // from it
    da = f + 4;
    bssid = f + 10;
    sa = f + 16;
    direction = 1;
  } else {
    return;
  }
  // A frame to a single station matches neither test and is dropped. The shift removes the 4-bit
  // fragment number from the sequence control field.
  if (std::memcmp(da, kMulticast, 3) == 0)
    cbs.mc(da, sa, bssid, len);
  else if (std::memcmp(da, kBroadcast, 6) == 0)
    cbs.bc(da, sa, bssid, len, direction, static_cast<uint16_t>(plat::get_le16(f + 22) >> 4));
}

void nw_cfg_set_wifi_ops(const NwCfgWifiOps* ops) {
  g_ops = ops ? ops : &kAdapter;
}

const NwCfgWifiOps& nw_cfg_wifi() {
  return *g_ops.load();
}

}  // namespace netcfg

using namespace netcfg;

int wf_sniffer_register_cb(SNIFFER_BC_CB bc, SNIFFER_MC_CB mc, SNIFFER_MIMO_CB mimo,
                           SNIFFER_BEACON_CB beacon) {
  if (!bc || !mc || !mimo || !beacon) return -2;
  const int r = nw_cfg_wifi().wk_mode_set(WWM_SNIFFER);
  if (r != 0) return r;
  {
    // Stored before capture starts, so the first frame already finds its callbacks.
    std::lock_guard<std::mutex> g(g_cbs_mu);
    g_cbs = SnifferCbs{bc, mc, mimo, beacon};
    g_cbs_set = true;
  }
  return nw_cfg_wifi().sniffer_set(1, __sniffer_cb);
}

int wf_sniffer_unregister_cb(void) {
  const int r = nw_cfg_wifi().sniffer_set(0, nullptr);
  if (r == 0) {
    std::lock_guard<std::mutex> g(g_cbs_mu);
    g_cbs = SnifferCbs{};
    g_cbs_set = false;
  }
  return r;
}

void __sniffer_cb(const uint8_t* frame, uint16_t len, uint16_t) {
  SnifferCbs cbs;
  {
    // The lock covers only the copy, so a callback can take its own mutex or unregister without
    // deadlocking on this one.
    std::lock_guard<std::mutex> g(g_cbs_mu);
    if (!g_cbs_set) return;
    cbs = g_cbs;
  }
  sniffer_classify(frame, len, cbs);
}
