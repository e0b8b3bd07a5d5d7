// Delivery-rate estimator attached to every KCP block: windowed maximum, gain cycle, pacing rate.
#pragma once
#include <cstdint>

struct ikcpcb;

struct minmax_sample_t {
  uint32_t t;
  uint32_t v;
};

struct minmax_t {
  minmax_sample_t s[3];  // best first
};

struct ikcp_pacing_t {
  minmax_t bw;
  uint32_t cycle_stamp;
  int32_t cycle_index;
  uint32_t delivered_mark;
  uint32_t sample_stamp;
  int32_t gain;  // 1/256 units
  int32_t rate;  // segments per second
  uint32_t samples;
};

constexpr int32_t IKCP_PACING_RATE_INIT = 800;
constexpr int32_t IKCP_PACING_RATE_MIN = 100;

int ikcp_pacing_init(ikcpcb* kcp);
void ikcp_pacing_update(ikcpcb* kcp);
int ikcp_pacing_rate(const ikcpcb* kcp);
void ikcp_pacing_free(ikcpcb* kcp);

uint32_t minmax_running_max(minmax_t* m, uint32_t win, uint32_t t, uint32_t v);
uint32_t minmax_running_min(minmax_t* m, uint32_t win, uint32_t t, uint32_t v);
uint32_t minmax_subwin_update(minmax_t* m, uint32_t win, const minmax_sample_t* val);
