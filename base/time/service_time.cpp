// Service time (cloud time advanced by the tick), time since start-up, time zone and summer time.
#include "base/time/service_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "base/os/clock.h"

extern "C" {
uint32_t cur_posix_time = 0;
}

namespace {

constexpr uint64_t kTickSpan = 1ull << 32;
// A later time is always taken; an earlier one only when it is more than this far back.
constexpr uint32_t kBackwardToleranceS = 5;
constexpr uint32_t kDstShiftS = 3600;

// The time mutex serialises the writers (init, set, reset) and guards the summer-time table.
// Reads of the service time take no lock: they sit on every frame append, and the time is an
// offset that changes rarely plus a tick that only moves forward. Nothing logs while holding the
// mutex (the log call reads the time before its own mutex).
struct TimeState {
  std::mutex mutex;
  bool inited = false;
  // The newest tick seen with its 2^32 wraps counted; it only grows.
  std::atomic<uint64_t> last_tick{0};
  // Service time in ms minus the unwrapped tick (modulo 2^64): posix ms = tick + offset.
  std::atomic<uint64_t> offset_ms{0};
  DST_INTERVAL_S dst{};
  std::atomic<int32_t> synced{0};
  std::atomic<int32_t> zone{TIME_ZONE_UNSET};
  std::atomic<int32_t> zone_set{0};
};
TimeState g_time;

// A coarse reading trails the newest tick by less than one kernel timer step; a reading this
// much behind is taken as such a lag, not as a forward step of almost a whole wrap.
constexpr uint64_t kCoarseLagMaxMs = 1000;

// The tick without its 2^32 wrap, lock-free, from a reading of the tick (modulo 2^32). The last
// tick is read before the clock, so a fine reading is never older than it and the forward
// distance modulo 2^32 is the true one (for readers less than 49 days apart). A coarse reading
// may be up to a timer step older (lag_max): then the newest tick seen stands, so the time never
// goes back, whichever clock the readers use. *wrapped reports a wrap this reading published.
template <class Read>
uint64_t unwrapped_tick(Read read, uint64_t lag_max, uint64_t* last_before, bool* wrapped) {
  uint64_t last = g_time.last_tick.load(std::memory_order_acquire);
  const uint64_t t = read() & 0xFFFFFFFFull;
  *last_before = last;
  *wrapped = false;
  if (last != 0 && ((last - t) & 0xFFFFFFFFull) <= lag_max) return last;
  const uint64_t now = last + ((t - last) & 0xFFFFFFFFull);
  while (now > last) {
    if (g_time.last_tick.compare_exchange_weak(last, now, std::memory_order_acq_rel)) {
      *wrapped = (now >> 32) != (last >> 32);
      *last_before = last;
      break;
    }
  }
  return now;
}

uint64_t unwrapped_tick(uint64_t* last_before, bool* wrapped) {
  return unwrapped_tick(uni_get_tick_ms, 0, last_before, wrapped);
}

void log_wrap(bool wrapped, uint64_t last, uint64_t now_tick) {
  if (wrapped) {
    PR_NOTICE("recycle!! last_tick:0x%x curr_tick:0x%x", static_cast<unsigned>(last),
              static_cast<unsigned>(now_tick % kTickSpan));
  }
}

uint64_t posix_ms(bool coarse = false) {
  uint64_t last = 0;
  bool wrapped = false;
  const uint64_t tick =
      coarse ? unwrapped_tick(uni_get_tick_coarse_ms, kCoarseLagMaxMs, &last, &wrapped)
             : unwrapped_tick(&last, &wrapped);
  const uint64_t ms = tick + g_time.offset_ms.load(std::memory_order_acquire);
  log_wrap(wrapped, last, tick);
  return ms;
}

// Makes the service time `secs` at the tick of now; the caller holds the time mutex.
uint64_t set_service_time_locked(uint32_t secs, uint64_t* last, bool* wrapped) {
  const uint64_t tick = unwrapped_tick(last, wrapped);
  cur_posix_time = secs;
  g_time.offset_ms.store(static_cast<uint64_t>(secs) * 1000u - tick, std::memory_order_release);
  return tick;
}

int32_t parse_hh_mm(const char* text, int32_t* secs) {
  int32_t h = 0, m = 0;
  const int n = sscanf(text, "%d:%d", &h, &m);
  if (n < 2) {
    log_print(nullptr, LOG_LEVEL_ERR, __FILE__, __LINE__, "__get_time_zone", "sscanf err,num:%d",
              n);
    return -2;
  }
  *secs = (h * 60 + m) * 60;
  return 0;
}

int32_t zone_offset() {
  return g_time.zone_set.load() ? g_time.zone.load() : 0;
}

}  // namespace

extern "C" int32_t uni_time_init(void) {
  uint64_t last = 0;
  bool wrapped = false;
  uint64_t tick;
  {
    std::lock_guard<std::mutex> g(g_time.mutex);
    if (g_time.inited) return 0;
    tick = set_service_time_locked(0, &last, &wrapped);
    g_time.dst.cnt = 0;
    g_time.inited = true;
  }
  log_wrap(wrapped, last, tick);
  return 0;
}

extern "C" uint32_t uni_get_posix_time(void) {
  return static_cast<uint32_t>(posix_ms() / 1000u);
}

extern "C" uint64_t uni_get_posix_time_ms(void) {
  return posix_ms();
}

extern "C" uint64_t uni_get_posix_time_coarse_ms(void) {
  return posix_ms(true);
}

extern "C" int32_t uni_set_posix_time(uint32_t secs, int32_t source) {
  const uint32_t now = uni_get_posix_time();
  if (now < secs ||
      static_cast<uint64_t>(now) > static_cast<uint64_t>(secs) + kBackwardToleranceS) {
    uint64_t last = 0;
    bool wrapped = false;
    uint64_t tick;
    {
      std::lock_guard<std::mutex> g(g_time.mutex);
      tick = set_service_time_locked(secs, &last, &wrapped);
    }
    log_wrap(wrapped, last, tick);
  }
  if (source == TIME_SRC_CLOUD) g_time.synced.store(1);
  return 0;
}

extern "C" int32_t uni_time_sync_check(void) {
  return (g_time.synced.load() && g_time.zone_set.load()) ? 0 : -1;
}

extern "C" void uni_get_system_time(uint32_t* secs, uint32_t* ms) {
  uint64_t last = 0;
  bool wrapped = false;
  const uint64_t tick = unwrapped_tick(&last, &wrapped);
  log_wrap(wrapped, last, tick);
  // Counted from one 64-bit millisecond value, so a wrap neither jumps nor leaves the
  // milliseconds part above 999.
  if (secs) *secs = static_cast<uint32_t>(tick / 1000u);
  if (ms) *ms = static_cast<uint32_t>(tick % 1000u);
}

extern "C" int32_t uni_set_time_zone(const char* text) {
  if (!text || !text[0]) return -2;
  int32_t secs = 0;
  int32_t ret;
  if (strchr(text, '+')) {
    ret = parse_hh_mm(text + 1, &secs);
  } else if (strchr(text, '-')) {
    ret = parse_hh_mm(text + 1, &secs);
    secs = -secs;
  } else {
    ret = parse_hh_mm(text, &secs);
  }
  if (ret != 0) return ret;
  g_time.zone.store(secs);
  g_time.zone_set.store(1);
  return 0;
}

extern "C" int32_t uni_get_time_zone_sec(int32_t* secs) {
  if (!secs) return -2;
  *secs = g_time.zone.load();
  return 0;
}

extern "C" void uni_set_dst_intervals(const DST_TIME_S* table, uint32_t count) {
  std::lock_guard<std::mutex> g(g_time.mutex);
  if (!table || count == 0) {
    g_time.dst.cnt = 0;
    return;
  }
  const uint32_t n = count < DST_INTERVAL_MAX ? count : DST_INTERVAL_MAX;
  memcpy(g_time.dst.dst, table, n * sizeof(DST_TIME_S));
  g_time.dst.cnt = n;
}

extern "C" int32_t uni_is_in_dst(uint32_t secs) {
  std::lock_guard<std::mutex> g(g_time.mutex);
  for (uint32_t i = 0; i < g_time.dst.cnt; ++i) {
    if (g_time.dst.dst[i].start <= secs && secs <= g_time.dst.dst[i].end) return 1;
  }
  return 0;
}

extern "C" int32_t uni_is_now_in_dst(void) {
  const uint32_t first = uni_get_posix_time();
  const uint32_t second = uni_get_posix_time();
  if (second < first) return 0;
  return uni_is_in_dst(second);
}

extern "C" int32_t uni_get_utc_tm(UNI_TM_S* tm) {
  if (!tm) return -2;
  const uint32_t now = uni_get_posix_time();
  uni_gmtime(&now, tm);
  return 0;
}

extern "C" int32_t uni_get_local_tm_of(uint32_t secs, UNI_TM_S* tm) {
  if (!tm) return -2;
  const uint32_t t = secs ? secs : uni_get_posix_time();
  // The summer time of the moment asked for; no offset until a zone has been set.
  uint32_t local = t + static_cast<uint32_t>(zone_offset());
  if (uni_is_in_dst(t)) local += kDstShiftS;
  uni_gmtime(&local, tm);
  return 0;
}

extern "C" int32_t uni_get_local_tm(UNI_TM_S* tm) {
  return uni_get_local_tm_of(0, tm);
}

extern "C" uint32_t uni_get_sum_time(void) {
  const uint32_t now = uni_get_posix_time();
  return uni_is_in_dst(now) ? now + kDstShiftS : now;
}

extern "C" int32_t uni_get_sum_tm(UNI_TM_S* tm) {
  if (!tm) return -2;
  const uint32_t t = uni_get_sum_time();
  uni_gmtime(&t, tm);
  return 0;
}

extern "C" int32_t uni_set_time_by_tm(const UNI_TM_S* tm) {
  if (!tm) return -1;
  if (tm->tm_sec < 0 || tm->tm_sec >= 60 || tm->tm_min < 0 || tm->tm_min >= 60 || tm->tm_hour < 0 ||
      tm->tm_hour > 23 || tm->tm_year < 70 || tm->tm_year > 211 || tm->tm_mon < 0 ||
      tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > 31) {
    return -1;
  }
  const int32_t mon = tm->tm_mon + 1;
  if ((mon == 4 || mon == 6 || mon == 9 || mon == 11) && tm->tm_mday > 30) return -1;
  if (mon == 2 && tm->tm_mday > (uni_is_leap_year(tm->tm_year + 1900) ? 29 : 28)) return -1;
  return uni_set_posix_time(uni_mktime(tm), TIME_SRC_TM);
}

namespace gw::base {
void time_reset() {
  std::lock_guard<std::mutex> g(g_time.mutex);
  g_time.inited = false;
  g_time.last_tick.store(0);
  g_time.offset_ms.store(0);
  g_time.dst.cnt = 0;
  g_time.synced.store(0);
  g_time.zone.store(TIME_ZONE_UNSET);
  g_time.zone_set.store(0);
  cur_posix_time = 0;
}
}  // namespace gw::base
