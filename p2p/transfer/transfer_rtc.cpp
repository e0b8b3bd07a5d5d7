/*
 * Holds one process-wide atomic pointer to a table of RTC calls, at first the library's own, which
 * one function swaps whole and the other reads.
 */
#include "p2p/transfer/transfer_rtc.h"

#include <atomic>

namespace gw::p2p {
namespace {

// The initialisers are positional and must follow the field order of TransferRtc.
const TransferRtc kLibrary = {vexo_p2p_rtc_init,         vexo_p2p_rtc_deinit,
                              vexo_p2p_rtc_listen,       vexo_p2p_rtc_listen_break,
                              vexo_p2p_rtc_close,        vexo_p2p_rtc_get_session_info,
                              vexo_p2p_rtc_send,         vexo_p2p_rtc_recv,
                              vexo_p2p_rtc_check_buffer, vexo_p2p_rtc_get_kcp_waitsnd};
std::atomic<const TransferRtc*> g_rtc{&kLibrary};

}  // namespace

void set_transfer_rtc(const TransferRtc* rtc) {
  g_rtc = rtc ? rtc : &kLibrary;
}

const TransferRtc& transfer_rtc() {
  return *g_rtc.load();
}

}  // namespace gw::p2p
