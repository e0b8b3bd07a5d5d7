// The RTC library calls the transfer module makes, behind one table so that unit tests can run
// sessions over in-memory channels; the gateway uses the library itself.
#pragma once

#include <cstdint>

#include "p2plib/rtc/rtc_api.h"

namespace gw::p2p {

struct TransferRtc {
  int (*init)(const vexo_p2p_rtc_opt_t* opt);
  int (*deinit)(void);
  int (*listen)(void);
  int (*listen_break)(void);
  int (*close)(int handle, int reason);
  int (*get_session_info)(int handle, vexo_p2p_rtc_session_info_t* out);
  int (*send)(int handle, uint32_t channel, const void* data, int len, int timeout_ms);
  int (*recv)(int handle, uint32_t channel, void* buf, uint32_t* len, int timeout_ms);
  int (*check_buffer)(int handle, uint32_t channel, uint32_t* send_bytes, uint32_t* recv_bytes);
  int (*kcp_waitsnd)(int handle, uint32_t channel);
};

// nullptr restores the library's calls.
void set_transfer_rtc(const TransferRtc* rtc);
const TransferRtc& transfer_rtc();

}  // namespace gw::p2p
