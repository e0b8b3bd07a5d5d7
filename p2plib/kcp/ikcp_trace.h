// Diagnostic trace files on the SD card, written only by a block whose conversation id is
// 0xFFFFFFFF.
#pragma once
#include <cstdint>

struct ikcpcb;

enum ikcp_trace_file {
  IKCP_TRACE_PKT_SEND,
  IKCP_TRACE_PKT_RECV,
  IKCP_TRACE_INVXMIT,
  IKCP_TRACE_ACK_RECV,
  IKCP_TRACE_ACK_SEND
};

constexpr uint32_t IKCP_TRACE_CONV = 0xFFFFFFFFu;

// Rows take two or three numbers after the time (the time is left out for the invxmit file).
void ikcp_trace(const ikcpcb* kcp, ikcp_trace_file file, long a, long b = 0, long c = 0);
