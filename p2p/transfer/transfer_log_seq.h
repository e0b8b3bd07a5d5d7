// The transfer module's log sequence "p2p_mod": a short record of what the module did, handed to
// the online log service when a closing entry ends it.
#pragma once

#include <cstdint>

#include "cloud/log/log_seq.h"

namespace gw::p2p {

// Entry ids of the sequence.
enum P2pSeqId : uint8_t {
  kSeqAuthFailed = 1,
  kSeqAuthType = 2,
  kSeqRtcStart = 4,
  kSeqSpeakerFailed = 5,
  kSeqDetectFailed = 6,
  kSeqStarted = 7,
  kSeqListen = 16,
  kSeqLoginRefused = 17,
  kSeqTableFull = 18,
  kSeqSenderFailed = 19,
  kSeqCmdFailed = 20,
  kSeqDayEmpty = 21,
  kSeqLiveCmd = 22,  // 22..25: commands 6..9
  kSeqSenderStart = 31,
  kSeqIFrame = 32,
  kSeqAudioFrame = 33,
  kSeqSenderEnd = 34,
  kSeqTalkFrame = 35,
  kSeqDownloadDone = 40,
  kSeqSessionClosed = 41,
  kSeqSlotCleared = 42,
  kSeqSecretMode = 43,
  kSeqCloseAll = 44,
  kSeqQuit = 45,
  kSeqStalled = 52,
  kSeqDetectRound = 61,  // + slot
};

// Made at start-up (a failure is only logged); released at quit.
void p2p_seq_open();
void p2p_seq_release();
// Adds an entry; a closing one ends the sequence and posts it.
void p2p_seq_num(uint8_t id, int32_t value, bool closing = false);
void p2p_seq_text(uint8_t id, const char* text, bool closing = false);  // cut to 16 characters

}  // namespace gw::p2p

extern "C" {
// Renders a closed sequence and posts it (with its NUL) to the log service's message thread.
void p2p_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t err_time, uint8_t repeat);
}
