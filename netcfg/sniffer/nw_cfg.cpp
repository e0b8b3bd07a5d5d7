// The sniffer provisioning driver: scans, hops over the channels in use until a decoder
// recognises a sender, locks on its channel and source, feeds the decoders and starts the
// search again when a locked sender falls silent for 30 s.
#include "netcfg/sniffer/nw_cfg.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/timer/sys_timer.h"
#include "cloud/port/cmmod.h"
#include "core/door/door_threads.h"
#include "netcfg/airkiss/airkiss.h"
#include "netcfg/ez/ez_decoder.h"
#include "netcfg/plen/plen_decoder.h"
#include "netcfg/sniffer/frame_classifier.h"

namespace netcfg {
namespace {

constexpr int kChannelMax = 14;
constexpr uint32_t kLockTimeoutMs = 30000;
constexpr uint32_t kRefusedRestartMs = 10;  // after a result refused for a reset
// In locked_dec this means that no single broadcast decoder is chosen, so both get the frames.
constexpr uint8_t kAllDecoders = 0;

struct BeaconNode {
  uint8_t bssid[6];
  uint8_t channel;
};

// One driver per process. Its mutex guards the hop list and the beacon list, and is held around
// every decoder call and the re-initialisation, so that a time-out on "cmmod" never clears a
// decoder the capture thread is inside. Recursive: a decoder calls the lock callback.
struct Driver {
  std::recursive_mutex mu;
  bool running = false;
  uint8_t hop_idx = 0;
  uint8_t hop[kChannelMax + 1] = {};
  uint8_t hop_cnt = 0;
  // 0 while searching. Once set, timer ticks change nothing, beacons are ignored and MIMO records
  // must carry this channel.
  uint8_t locked_chan = 0;
  uint8_t locked_dec = kAllDecoders;
  bool has_src = false;
  uint8_t src[6] = {};
  // One filter per direction, because an access point relays a sender's frame under its own
  // sequence numbers.
  SeqFilter seq[2];
  TIMER_ID hop_timer = 0;
  TM_MSG_S* timeout = nullptr;
  WF_NW_CFG_FIN_CB fin = nullptr;
  // Owned here and given back through release_ap; the two broadcast decoders receive the same
  // array at initialisation.
  WF_AP_INFO_S* scan = nullptr;
  uint32_t scan_cnt = 0;
  std::vector<BeaconNode> beacons;
};

Driver g_drv;
// Read only when nw_cfg_init starts the timer, so a new value takes effect at the next start or
// time-out.
std::atomic<int> g_hop_ms{400};

bool bssid_zero(const uint8_t* b) {
  static const uint8_t zero[6] = {};
  return std::memcmp(b, zero, 6) == 0;
}

bool in_hop_list(const Driver& d, uint8_t ch) {
  for (int i = 0; i < d.hop_cnt; ++i)
    if (d.hop[i] == ch) return true;
  return false;
}

// Moves the deadline: the 30 s count from the latest frame or record for which a broadcast
// decoder's result was NW_CFG_ADVANCED.
void restart_timeout(Driver& d) {
  if (!d.timeout) return;
  cmmod_stop_tm_msg(d.timeout);
  cmmod_start_tm_msg(d.timeout, kLockTimeoutMs, 0);
}

void release_scan(Driver& d) {
  if (d.scan) nw_cfg_wifi().release_ap(d.scan);
  d.scan = nullptr;
  d.scan_cnt = 0;
}

// Appends to hop, so hop_cnt must be 0 on entry. It leaves at least one channel in the list, which
// nw_cfg_init relies on when it tunes to hop[0].
void build_hop_list(Driver& d) {
  WF_AP_INFO_S* aps = nullptr;
  uint32_t n = 0;
  // Without a usable scan all 14 channels are tried. The array is handed back here because d.scan
  // never takes it.
  if (nw_cfg_wifi().all_ap_scan(&aps, &n) != 0 || !aps || n == 0) {
    for (uint8_t ch = 1; ch <= kChannelMax; ++ch) d.hop[d.hop_cnt++] = ch;
    if (aps) nw_cfg_wifi().release_ap(aps);
    return;
  }
  d.scan = aps;
  d.scan_cnt = n;
  PR_DEBUG("sta search all ap and num: %u", n);
  for (uint32_t i = 0; i < n; ++i) {
    const WF_AP_INFO_S& a = aps[i];
    const uint8_t* b = a.bssid;
    if (a.channel < 1 || a.channel > kChannelMax || bssid_zero(b)) {
      PR_DEBUG("index:%u invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i,
               a.channel, b[0], b[1], b[2], b[3], b[4], b[5]);
      continue;
    }
    PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x ssid:%.32s", a.channel, b[0], b[1],
             b[2], b[3], b[4], b[5], a.ssid);
    // Each channel enters once, in scan order: access points on 6, 1, 6 and 11 give the list 6, 1,
    // 11. With the range check above, at most 14 entries are added.
    if (!in_hop_list(d, a.channel)) d.hop[d.hop_cnt++] = a.channel;
  }
  if (d.hop_cnt == 0)
    for (uint8_t ch = 1; ch <= kChannelMax; ++ch) d.hop[d.hop_cnt++] = ch;
}

void lock_chan_cb(int type, const uint8_t* src, const uint8_t* bssid, int channel);
void fin_cb(int type, WF_NW_CFG_INFO_S* info);
void bc_sniffer_cb(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t len,
                   int direction, uint16_t seq);
void mc_sniffer_cb(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t len);
void mimo_sniffer_cb(const MIMO_REC_S* rec, uint16_t len);
void beacon_info_cb(const char* ssid, uint8_t ssid_len, const uint8_t* bssid, uint8_t channel);

// At start and after every time-out; the caller holds the driver mutex.
int nw_cfg_init(Driver& d) {
  int r = nw_cfg_wifi().station_disconnect();
  if (r == 0) r = nw_cfg_wifi().wk_mode_set(WWM_STATION);
  if (r != 0) return r;
  // Everything of the previous round goes before the new scan: build_hop_list appends to the list
  // and overwrites d.scan, which would leak the old array.
  d.hop_idx = d.hop_cnt = 0;
  d.locked_chan = 0;
  d.locked_dec = kAllDecoders;
  d.has_src = false;
  d.seq[0] = d.seq[1] = SeqFilter{};
  release_scan(d);
  d.beacons.clear();
  build_hop_list(d);
  // The decoders are initialised after the scan because two of them take its result. The first
  // error ends the sequence and goes to the caller.
  if ((r = ez_mc_init(lock_chan_cb, fin_cb)) != 0 ||
      (r = ak_bc_init(lock_chan_cb, fin_cb, d.scan, d.scan_cnt)) != 0 ||
      (r = plen_bc_init(lock_chan_cb, fin_cb, d.scan, d.scan_cnt)) != 0)
    return r;
  r = wf_sniffer_register_cb(bc_sniffer_cb, mc_sniffer_cb, mimo_sniffer_cb, beacon_info_cb);
  if (r != 0) return r;
  r = nw_cfg_wifi().set_cur_channel(d.hop[0]);
  if (r != 0) return r;
  return sys_start_timer(d.hop_timer, static_cast<uint32_t>(g_hop_ms.load()), TIMER_CYCLE);
}

void chan_change_time_cb(TIMER_ID, void*) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  // A tick may have waited for the mutex while a decoder locked; without this test it would move
  // the radio off the locked channel.
  if (!d.running || d.locked_chan || d.hop_cnt == 0) return;
  d.hop_idx = static_cast<uint8_t>((d.hop_idx + 1) % d.hop_cnt);
  const uint8_t ch = d.hop[d.hop_idx];
  const int r = nw_cfg_wifi().set_cur_channel(ch);
  if (r != 0)
    PR_ERR("wf_set_cur_channel[%d] err:%d", ch, r);
  else
    PR_TRACE("Set New Channel %d", ch);
}

// Runs the whole initialisation again, which drops the lock and resets the decoders.
// wf_nw_cfg_stop may have got the mutex first, hence the running test.
void timeout_cb(TM_MSG_S*) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (!d.running) return;
  PR_NOTICE("wifi network config timeout,then init and config again -->>");
  const int r = nw_cfg_init(d);
  if (r != 0) PR_ERR("__wf_nw_cfg_init error:%d", r);
  PR_NOTICE("wifi network config timeout,then init and config again <<--");
}

// The channel the scan or a beacon gives the BSSID, or 0.
uint8_t channel_of(const Driver& d, const uint8_t* bssid) {
  // The scan is searched first; beacon_info_cb refreshes its entries, so a changed channel is
  // found here too.
  for (uint32_t i = 0; i < d.scan_cnt; ++i)
    if (std::memcmp(d.scan[i].bssid, bssid, 6) == 0) return d.scan[i].channel;
  for (const BeaconNode& b : d.beacons)
    if (std::memcmp(b.bssid, bssid, 6) == 0) return b.channel;
  return 0;
}

// Called from inside a decoder, with the mutex already held by the frame callback. It ends the
// hopping, tunes the radio, narrows later frames to the sender and decoder, and starts the silence
// time-out.
void lock_chan_cb(int type, const uint8_t* src, const uint8_t* bssid, int channel) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (channel == 0) {
    PR_ERR("channel error");
    return;
  }
  PR_NOTICE("lock channel cb %d channel:%d", type, channel);
  sys_stop_timer(d.hop_timer);
  d.locked_chan = static_cast<uint8_t>(channel);
  if (bssid) {
    PR_DEBUG("lock BSSID  %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3],
             bssid[4], bssid[5]);
    // Neighbouring 2.4 GHz channels overlap, so a sender can be heard off its channel: with the
    // radio on 5 and the access point listed on 6, the lock goes to 6.
    const uint8_t ch = channel_of(d, bssid);
    if (ch && ch != d.locked_chan) {
      PR_NOTICE("BSSID In Param Reset channel:%d", ch);
      d.locked_chan = ch;
    }
    PR_DEBUG("current channel:%d", d.locked_chan);
  }
  if (nw_cfg_wifi().set_cur_channel(d.locked_chan) != 0) {
    PR_ERR("wf_set_cur_channel error");
    return;
  }
  // A lock of another type leaves locked_dec alone, so broadcast frames go on to the decoders as
  // before.
  if (type == WF_NW_CFG_BROADCAST || type == WF_NW_CFG_AIRKISS)
    d.locked_dec = static_cast<uint8_t>(type);
  if (src) {
    std::memcpy(d.src, src, 6);
    d.has_src = true;
  }
  if (d.timeout) cmmod_start_tm_msg(d.timeout, kLockTimeoutMs, 0);
}

// On the capture thread, under the driver mutex.
void fin_cb(int type, WF_NW_CFG_INFO_S* info) {
  Driver& d = g_drv;
  WF_NW_CFG_FIN_CB cb = d.fin;
  if (!cb) return;
  // A reset under way, or one the held key may start, would wipe what this stores. The decoders
  // are done with this round: the search starts again at once, for the phone's next.
  const int pending = RunUnlessResetPending(
      [&] {
        cb(type, info);
        return 0;
      },
      nullptr);
  if (pending == RESET_NONE) return;
  PR_NOTICE("sniffer provisioning refused: %s; searching again",
            pending == RESET_BEGUN ? "resetting" : "key held");
  // The restart goes through the timer because a decoder is still on the call stack here and
  // nw_cfg_init would reset it underneath.
  if (d.timeout) {
    cmmod_stop_tm_msg(d.timeout);
    cmmod_start_tm_msg(d.timeout, kRefusedRestartMs, 0);
  }
}

// The channel a frame counts for: the locked one, else the radio's current one (0: drop).
uint8_t frame_channel(Driver& d) {
  if (d.locked_chan) return d.locked_chan;
  uint8_t ch = 0;
  const int r = nw_cfg_wifi().get_cur_channel(&ch);
  if (r != 0) {
    PR_ERR("wf_get_cur_channel err:%d", r);
    return 0;
  }
  return ch;
}

bool from_locked_source(const Driver& d, const uint8_t* sa) {
  // Before a lock, or after one that gave no source, every sender passes.
  return !d.locked_chan || !d.has_src || std::memcmp(sa, d.src, 6) == 0;
}

void bc_sniffer_cb(const uint8_t*, const uint8_t* sa, const uint8_t* bssid, uint16_t len,
                   int direction, uint16_t seq) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (!d.running || !from_locked_source(d, sa)) return;
  const uint8_t ch = frame_channel(d);
  // The source test comes first, so other senders never move the filter of a locked one. After 100
  // a repeated 100 is dropped and 101 is taken; 0 follows 4095.
  if (!ch || !d.seq[direction & 1].accept(seq)) return;
  int r = 0;
  if (d.locked_dec == kAllDecoders) {
    // Either decoder may be the one that recognises the sender. Only the second result is kept; a
    // lock made in the first call starts the time-out itself through lock_chan_cb.
    __plen_bc_hd_parse(sa, bssid, len, ch, direction);
    r = ak_bc_frame_parse(sa, bssid, len, ch, direction);
  } else if (d.locked_dec == WF_NW_CFG_BROADCAST) {
    r = __plen_bc_hd_parse(sa, bssid, len, ch, direction);
  } else {
    r = ak_bc_frame_parse(sa, bssid, len, ch, direction);
  }
  if (r == NW_CFG_ADVANCED) restart_timeout(d);
}

void mc_sniffer_cb(const uint8_t* da, const uint8_t* sa, const uint8_t* bssid, uint16_t len) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (!d.running || !from_locked_source(d, sa)) return;
  const uint8_t ch = frame_channel(d);
  if (ch) ez_mc_frame_parse(da, sa, bssid, len, ch);
}

void mimo_sniffer_cb(const MIMO_REC_S* rec, uint16_t) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (!d.running) return;
  // A record carries no source address, so the channel stands in for the source test.
  if (d.locked_chan && rec->channel != d.locked_chan) {
    PR_TRACE("Channel is not match %d %d!!!", rec->channel, d.locked_chan);
    return;
  }
  if (!d.locked_chan && !frame_channel(d)) return;
  int r = 0;
  if (d.locked_dec == kAllDecoders) {
    __mimo_plen_bc_hd_parse(rec->rssi, rec->type, rec->further, rec->len, rec->channel);
    r = __mimo_ak_bc_hd_parse(rec->rssi, rec->type, rec->further, rec->len, rec->channel);
  } else if (d.locked_dec == WF_NW_CFG_BROADCAST) {
    r = __mimo_plen_bc_hd_parse(rec->rssi, rec->type, rec->further, rec->len, rec->channel);
  } else {
    r = __mimo_ak_bc_hd_parse(rec->rssi, rec->type, rec->further, rec->len, rec->channel);
  }
  if (r == NW_CFG_ADVANCED) restart_timeout(d);
}

void beacon_info_cb(const char*, uint8_t, const uint8_t* bssid, uint8_t channel) {
  Driver& d = g_drv;
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (!d.running || d.locked_chan) return;
  if (!bssid) {
    PR_ERR("bssid is NULL...");
    return;
  }
  if (channel < 1 || channel > kChannelMax) {
    PR_TRACE("channel is error... %d", channel);
    return;
  }
  for (uint32_t i = 0; i < d.scan_cnt; ++i)
    if (std::memcmp(d.scan[i].bssid, bssid, 6) == 0) {
      d.scan[i].channel = channel;
      return;
    }
  for (BeaconNode& b : d.beacons)
    if (std::memcmp(b.bssid, bssid, 6) == 0) {
      b.channel = channel;
      return;
    }
  BeaconNode node{};
  std::memcpy(node.bssid, bssid, 6);
  node.channel = channel;
  d.beacons.push_back(node);
  // Only a BSSID new to both lists gets here. Its channel joins the end of the hop list, so a
  // network that the scan missed is visited as well.
  if (!in_hop_list(d, channel) && d.hop_cnt < kChannelMax) d.hop[d.hop_cnt++] = channel;
}

}  // namespace

// Test view of the driver's state.
void nw_cfg_test_state(uint8_t* hop, uint8_t* hop_cnt, uint8_t* locked_chan, uint8_t* locked_dec) {
  std::lock_guard<std::recursive_mutex> g(g_drv.mu);
  if (hop) std::memcpy(hop, g_drv.hop, sizeof g_drv.hop);
  if (hop_cnt) *hop_cnt = g_drv.hop_cnt;
  if (locked_chan) *locked_chan = g_drv.locked_chan;
  if (locked_dec) *locked_dec = g_drv.locked_dec;
}

}  // namespace netcfg

using namespace netcfg;

int wf_nw_cfg_start(WF_NW_CFG_FIN_CB cb) {
  if (!cb) return -2;
  Driver& d = g_drv;
  int r;
  {
    std::lock_guard<std::recursive_mutex> g(d.mu);
    if (d.running) return 0;
    // Set before the steps that can fail, because wf_nw_cfg_stop does nothing unless it is set and
    // could not clean up after them.
    d.running = true;
    d.fin = cb;
    r = sys_add_timer(chan_change_time_cb, nullptr, &d.hop_timer);
    if (r == 0) r = cmmod_cr_tm_msg_hand(timeout_cb, nullptr, &d.timeout);
    if (r == 0) r = nw_cfg_init(d);
    if (r == 0) return 0;
    PR_ERR("wf_nw_cfg_start error:%d", r);
  }
  // Called after the lock is released, because stop must shut down capture and the timer without
  // the mutex held.
  wf_nw_cfg_stop();
  return r;
}

void wf_nw_cfg_stop(void) {
  Driver& d = g_drv;
  TIMER_ID hop = 0;
  TM_MSG_S* timeout = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(d.mu);
    if (!d.running) return;
    hop = d.hop_timer;
    timeout = d.timeout;
  }
  // Capture and timers stop first, outside the mutex: the capture thread and the timer may be
  // waiting for it inside a callback.
  wf_sniffer_unregister_cb();
  // 0 when wf_nw_cfg_start failed before the timer existed; stop also cleans up such a partial
  // start.
  if (hop) sys_delete_timer(hop);
  std::lock_guard<std::recursive_mutex> g(d.mu);
  if (timeout) cmmod_release_tm_msg(timeout);
  d.hop_timer = 0;
  d.timeout = nullptr;
  ez_mc_exit();
  ak_bc_exit();
  plen_bc_exit();
  // Follows the decoders' exit, as two of them were given this array.
  release_scan(d);
  d.beacons.clear();
  d.running = false;
  d.fin = nullptr;
}

void wf_nw_wifi_switch_signal_channel_time_set(int ms) {
  PR_NOTICE("wifi signal channel switch time: %d", ms);
  g_hop_ms = ms;
}
