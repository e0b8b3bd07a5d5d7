// The bridge's state: four slots and the speaker arbitration.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "base/os/mutex.h"
#include "p2p/webrtc/webrtc_bridge.h"

using gw::base::MutexGuard;

// A slot's run mark: a claimed slot starts at STARTING and its thread moves it to RUNNING unless
// a stop has cleared it meanwhile.
enum : uint8_t { WEBRTC_SLOT_STOPPED = 0, WEBRTC_SLOT_RUNNING = 1, WEBRTC_SLOT_STARTING = 2 };

// One slot. Flags are atomics: the slot's thread, the moto MQTT thread and the transfer module's
// threads all touch them.
struct WEBRTC_SESSION_S {
  std::atomic<uint8_t> in_use{0}, running{WEBRTC_SLOT_STOPPED};
  int index = 0;
  std::atomic<uint8_t> video_started{0}, audio_started{0};
  std::atomic<uint8_t> video_channel{1};  // 1 the sub stream, other values the main stream
  std::atomic<uint8_t> mic{0}, speaker{0}, video{0};
  char session_id[64] = {};
  int handle = 0;
  std::atomic<uint32_t> sps_sent{0};
};

struct WEBRTC_MGR_S {
  std::atomic<uint8_t> private_mode{0};
  TRANSFER_RECV_AUDIO_CB audio_cb = nullptr;
  TRANSFER_EVENT_CB event_cb = nullptr;
  WEBRTC_INIT_S init{};
  IPC_AV_INFO_S av{};
  WEBRTC_SESSION_S slots[WEBRTC_MAX_SESSIONS];
  uint32_t speaker_on = 0;     // under mutex
  uint32_t speaker_owner = 0;  // under mutex
  MUTEX_HANDLE mutex = nullptr;
  std::mutex slots_mu;  // claiming and freeing slots
};

WEBRTC_MGR_S& webrtc_mgr();

// One pump step's codecs, apart from the ring buffer and the session.
constexpr int WEBRTC_AUDIO_BUF = 1600;  // mu-law codes of one audio frame at most
// Encodes one audio frame of the media description's codec and rate as mu-law into out (1600
// codes at most); the code count, or -1 for a rate that cannot be carried.
int webrtc_encode_audio(uint32_t codec, uint32_t rate, const uint8_t* in, uint32_t len,
                        uint8_t out[WEBRTC_AUDIO_BUF]);
// The push type of one video frame (1, or 2 for a frame of a picture set), or -1 when the frame is
// skipped: too short for a NAL header, or before the slot's first SPS (which it then records).
int webrtc_video_frame_type(WEBRTC_SESSION_S* slot, const uint8_t* d, uint32_t len);
// The answer to a control message with this header: from and to swapped, the session id as
// "sessionid".
std::string webrtc_control_answer(const cJSON* request_header, int res_code);
// Takes the first free slot for a session (under the slots mutex); null when all four are busy.
WEBRTC_SESSION_S* webrtc_slot_claim(int handle, const char* session_id);
void webrtc_slot_release(WEBRTC_SESSION_S* slot);
