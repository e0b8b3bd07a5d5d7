/*
 * Estimates how fast the peer acknowledges segments and turns that into a sending rate in segments
 * per second. ikcp_pacing_update measures how far snd_una moved since the last mark, feeds that to
 * a windowed maximum, steps a cycle of gains and, from the fifth sample on, stores gain times
 * maximum as the rate ikcp_pacing_rate returns. Bandwidths are segments per millisecond in fixed
 * point with 24 fraction bits. Until ikcp_pacing_init succeeds, updates do nothing and the initial
 * rate is reported.
 */
#include "p2plib/kcp/ikcp_pacing.h"

#include <cstdlib>

#include "p2plib/base/misc_text.h"
#include "p2plib/kcp/ikcp.h"
#include "p2plib/kcp/ikcp_log.h"

namespace {

constexpr int32_t kGainUnit = 256;
// In units of 1/256: one phase at 1.25 times the measured bandwidth, one at 0.75 and six at 1, so
// a full cycle averages exactly 1.
constexpr int32_t kGains[8] = {320, 192, 256, 256, 256, 256, 256, 256};
constexpr uint64_t kRateScale = 990;  // 1000 ms per second, less 1 % of headroom
constexpr uint32_t kSamplesForRate = 5;

void minmax_reset(minmax_t* m, uint32_t t, uint32_t v) {
  m->s[0] = m->s[1] = m->s[2] = minmax_sample_t{t, v};
}

void start_sample(ikcp_pacing_t* p, const ikcpcb* kcp) {
  p->sample_stamp = kcp->current;
  p->delivered_mark = kcp->snd_una;
}

}  // namespace

// s[0] holds the best value, s[1] and s[2] later runners-up that move up when it outlives the
// window. If a quarter or half window passes without a distinct runner-up, the newest value fills
// in, so a recent fallback is ready at expiry.
uint32_t minmax_subwin_update(minmax_t* m, uint32_t win, const minmax_sample_t* val) {
  const uint32_t dt = val->t - m->s[0].t;
  if (dt > win) {
    m->s[0] = m->s[1];
    m->s[1] = m->s[2];
    m->s[2] = *val;
    if (val->t - m->s[0].t > win) {
      m->s[0] = m->s[1];
      m->s[1] = m->s[2];
      m->s[2] = *val;
    }
  } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
    m->s[2] = m->s[1] = *val;
  } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
    m->s[2] = *val;
  }
  return m->s[0].v;
}

uint32_t minmax_running_max(minmax_t* m, uint32_t win, uint32_t t, uint32_t v) {
  const minmax_sample_t val{t, v};
  // A tie resets too, which renews the best value's time.
  if (v >= m->s[0].v || t - m->s[2].t > win) {
    minmax_reset(m, t, v);
    return v;
  }
  if (v >= m->s[1].v) {
    m->s[2] = m->s[1] = val;
  } else if (v >= m->s[2].v) {
    m->s[2] = val;
  }
  return minmax_subwin_update(m, win, &val);
}

uint32_t minmax_running_min(minmax_t* m, uint32_t win, uint32_t t, uint32_t v) {
  const minmax_sample_t val{t, v};
  if (v <= m->s[0].v || t - m->s[2].t > win) {
    minmax_reset(m, t, v);
    return v;
  }
  if (v <= m->s[1].v) {
    m->s[2] = m->s[1] = val;
  } else if (v <= m->s[2].v) {
    m->s[2] = val;
  }
  return minmax_subwin_update(m, win, &val);
}

int ikcp_pacing_init(ikcpcb* kcp) {
  auto* p = static_cast<ikcp_pacing_t*>(std::calloc(1, sizeof(ikcp_pacing_t)));
  if (!p) return -1;
  minmax_reset(&p->bw, kcp->current, 0);
  // The index advances before its first use, so a draw of 7 starts at gain 320.
  p->cycle_index = static_cast<int32_t>(misc_random_u32() % 8);
  p->rate = IKCP_PACING_RATE_INIT;
  start_sample(p, kcp);
  kcp->pacing = p;
  return 0;
}

void ikcp_pacing_free(ikcpcb* kcp) {
  std::free(kcp->pacing);
  kcp->pacing = nullptr;
}

int ikcp_pacing_rate(const ikcpcb* kcp) {
  return kcp->pacing ? kcp->pacing->rate : IKCP_PACING_RATE_INIT;
}

void ikcp_pacing_update(ikcpcb* kcp) {
  ikcp_pacing_t* p = kcp->pacing;
  if (!p) return;
  const uint32_t rto = static_cast<uint32_t>(kcp->rx_rto);
  if (p->sample_stamp == 0) {
    start_sample(p, kcp);
    return;
  }
  // The signed difference stays right when sequence numbers wrap.
  const int32_t delivered = static_cast<int32_t>(kcp->snd_una - p->delivered_mark);
  const uint32_t elapsed = kcp->current - p->sample_stamp;
  if (delivered <= 0) {
    IKCP_LOG(kcp, IKCP_LOG_PACING,
             "kcp pacing drop this sample for sampling not start current %d last_stamp %d ",
             static_cast<int>(kcp->current), static_cast<int>(p->sample_stamp));
  } else if (elapsed > 16 * rto) {
    // An interval this long may hold idle time and understate the bandwidth, so measuring restarts
    // without recording it.
    const uint64_t bw = (static_cast<uint64_t>(delivered) << 24) / elapsed;
    IKCP_LOG(kcp, IKCP_LOG_PACING,
             "kcp pacing drop this sample and delivered = %d delta = %d bw = %d ", delivered,
             static_cast<int>(elapsed), static_cast<int>(bw));
    start_sample(p, kcp);
  } else if (elapsed > 4 * rto) {
    const uint64_t bw = (static_cast<uint64_t>(delivered) << 24) / elapsed;
    IKCP_LOG(kcp, IKCP_LOG_PACING, "kcp pacing cal delivered = %d delta = %d bw = %d", delivered,
             static_cast<int>(elapsed), static_cast<int>(bw));
    p->samples++;
    const uint64_t max = p->bw.s[0].v;
    const uint64_t d = bw > max ? bw - max : max - bw;
    // The outlier test is done in 64 bits: in 32 bits d x 256 wraps at about one segment per ms.
    if (d * 256 > max * 32 && ((d * 990) >> 24) >= 11) {
      minmax_running_max(&p->bw, 48 * rto, kcp->current, static_cast<uint32_t>(bw));
      start_sample(p, kcp);
    } else {
      minmax_running_max(&p->bw, 48 * rto, kcp->current, static_cast<uint32_t>((max + bw) / 2));
      p->gain = kGainUnit;
    }
  }
  if (kcp->current - p->cycle_stamp > 2 * rto) {
    p->cycle_stamp = kcp->current;
    p->cycle_index = (p->cycle_index + 1) % 8;
    p->gain = kGains[p->cycle_index];
  }
  if (p->samples >= kSamplesForRate) {
    const uint64_t best = p->bw.s[0].v;
    // At one segment per ms best is 1 << 24: gain 256 gives 990, gain 320 gives 1237.
    uint64_t rate = (((static_cast<uint64_t>(p->gain) * best) >> 8) * kRateScale) >> 24;
    if (rate < IKCP_PACING_RATE_MIN) rate = IKCP_PACING_RATE_MIN;
    p->rate = static_cast<int32_t>(rate);
    if (p->gain == kGainUnit)
      IKCP_LOG(kcp, IKCP_LOG_PACING, "set kcp %d rate=%d ", static_cast<int>(kcp->conv), p->rate);
  }
}
