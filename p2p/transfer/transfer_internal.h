// The transfer module's state shared by its files: the session table, the module record and
// the helpers every thread of the module uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "p2p/rtp_pack/legacy_rtp.h"
#include "p2p/transfer/media_codes.h"
#include "p2p/transfer/p2p_credentials.h"
#include "p2p/transfer/transfer.h"
#include "p2p/transfer/transfer_rtc.h"
#include "p2p/transfer/transfer_wire.h"

namespace gw::p2p {

enum : int { kRun = 1, kStop = 2 };

enum : uint32_t { kStatusFree = 0, kStatusConnected = 1, kStatusStreaming = 2 };

// Command flags of a session.
enum : uint32_t {
  kLiveVideo = 0x01,
  kLiveAudio = 0x02,
  kPbVideo = 0x04,
  kPbAudio = 0x08,
  kPbPaused = 0x10,
  kMediaFlags = kLiveVideo | kLiveAudio | kPbVideo | kPbAudio,
};

// RTC close reasons.
enum : int {
  kCloseSecret = 2,
  kCloseThread = 3,
  kCloseFull = 4,
  kCloseAuth = 5,
  kCloseCmdEnd = 6,
  kCloseBridge = 7,
  kCloseStalled = 8,
  kCloseAll = 9,
  kCloseQuit = 10,
  kCloseSecretChanged = 11,
};

enum : int {
  kChCmd = 0,
  kChVideo = 1,
  kChAudio = 2,
  kChDownload = 3,
  kRtpBufLen = 1378,
  kAudioRingChannel = 9,
  kFlowLimit = 131072,  // bytes queued on a channel before a writer waits
  kDownloadPiece = 1250,
};

// The most audio bytes one packet carries: the 36-byte header and the RTP header (12 for PCM
// and G.711, 16 for AAC) must fit the 1378-byte audio buffer with the data.
constexpr int kMaxPcmData = int{kRtpBufLen} - int{P2P_EXT_HEAD_LEN_LONG} - int{LEGACY_RTP_HEAD_LEN};
constexpr int kMaxAacData =
    int{kRtpBufLen} - int{P2P_EXT_HEAD_LEN_LONG} - int{LEGACY_RTP_AAC_HEAD_LEN};
static_assert(kMaxPcmData == 1330 && kMaxAacData == 1326);

// One slot of the session table.
struct P2P_SESSION_S {
  std::mutex mutex;  // status, flags, buffer pointers, stored request headers
  std::atomic<int32_t> handle{-1};
  std::thread cmdThread;
  std::atomic<int> cmdRun{0}, cmdAlive{0};
  std::atomic<uint32_t> status{kStatusFree};
  std::atomic<uint32_t> cmd{0};
  uint8_t* pVideoData = nullptr;
  uint32_t videoDataSize = 0;
  uint8_t* videoRtp = nullptr;
  std::atomic<uint32_t> videoReqId{0};
  uint8_t* audioRtp = nullptr;
  uint8_t* audioTmp = nullptr;
  std::atomic<uint32_t> audioReqId{0};
  // Senders in the middle of a frame; raised under the mutex together with the flag check, so a
  // cleaner that cleared the flags under the mutex only has to wait for it to fall to 0.
  std::atomic<uint32_t> busy{0};
  uint32_t index = 0;
  P2P_CMD_HEAD_S pbHead{};
  std::atomic<int> isIFrame{0};
  std::atomic<uint64_t> videoTs{0}, videoPts{0};
  std::atomic<uint32_t> vIFrameCnt{0};
  std::atomic<uint64_t> audioTs{0}, audioPts{0};
  std::atomic<uint32_t> audioFrameCnt{0};
  std::atomic<uint32_t> dlPieceCnt{0};  // download pieces sent: activity for the watchdog
  std::atomic<uint32_t> liveMode{4};
  std::atomic<uint64_t> liveStartMs{0};  // when live video or its clarity was last asked for
  std::thread sendThread;
  std::atomic<int> sendRun{0}, sendAlive{0};
  uint32_t connInfo[2] = {0, 0};
  std::atomic<uint32_t> isRtc{0};
  std::atomic<uint32_t> dlReqId{0};
  uint8_t* dlBuf = nullptr;
  uint32_t dlSize = 0;
  P2P_CMD_HEAD_S dlHead{};
  // Channel 0 has several writers (the command thread, the playback and download notices):
  // each answer goes out whole under this lock.
  std::mutex ch0;
};

struct TransferModule {
  std::mutex lifecycle;  // init and quit
  std::atomic<int> inited{0};
  P2P_SESSION_S* sessions = nullptr;
  uint32_t maxClients = 0;
  std::thread listenThread;
  std::atomic<int> listenRun{0};
  // From when the listener counts as waiting for sessions (the RTC side up, offers handed to it):
  // a listen that has not failed at once, or one that handed a session; 0 while listens fail and
  // once the listener stops.
  std::atomic<uint64_t> listeningFrom{0};
  std::atomic<int> rtcUp{0};
  uint32_t spkCodec = 0, spkSample = 0, spkBits = 0, spkChannel = 0;  // wire codes
  std::atomic<int> online{0};
  uint32_t twoStream = 0, defLiveMode = 0;
  IPC_AV_INFO_S av{};
  P2P_MEDIA_INFO_S media{};
  std::thread detectThread, speakerThread;
  std::atomic<int> detectRun{0}, speakerRun{0};
  // Talk-back: at most one session owns the speaker.
  std::atomic<int32_t> spkOwner{-1};
  std::atomic<uint32_t> spkOwnerRtc{0}, spkReqId{0}, spkStarted{0}, spkCnt{0};
  std::atomic<uint64_t> spkFirstLocal{0};
  std::atomic<uint32_t> spkFirstTs{0};
  std::mutex spkLock;  // talk-back start and stop decisions
  std::atomic<uint32_t> secret{0};
  P2P_LOGIN_S login{};
  std::atomic<int> reReported{0};
  // Application calls inside the session table, and quit refusing new ones.
  std::atomic<int> users{0}, quitting{0};
};

// An application call's hold on the session table: quit frees the table only after every
// holder has left.
class TableUse {
 public:
  TableUse();
  ~TableUse();
  TableUse(const TableUse&) = delete;
  TableUse& operator=(const TableUse&) = delete;
  // False while the module is not started or is quitting: the table must not be touched.
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TransferModule& mod();

extern "C" {
extern std::atomic<TRANSFER_EVENT_CB> __event_cb;
extern std::atomic<TRANSFER_RECV_AUDIO_CB> __recv_audio_cb;
}

// Gives the application an event; -1 (logged) when no callback is set.
int give_event(P2P_TRANS_EVENT_E ev, void* arg);
// liveMode of a freshly cleared slot.
uint32_t default_live_mode();
// The video ring-buffer channel a liveMode reads: 1 -> 2, 2 -> 1, others 0.
int live_channel(uint32_t liveMode);
// Clears a slot but its mutex and index; liveMode back to its default.
void clear_slot(P2P_SESSION_S* s);
// Builds and writes an answer on channel 0 (whole, under the channel lock). The send's result;
// -2 NULL; -3 no memory.
int pack_resp(P2P_SESSION_S* s, const P2P_CMD_HEAD_S* req, const void* payload, uint32_t len);
int pack_resp_words(P2P_SESSION_S* s, const P2P_CMD_HEAD_S* req,
                    std::initializer_list<uint32_t> words);
// Waits until no sender is inside a frame of this slot (busy read 0 twice, 30 ms apart).
void wait_quiet(P2P_SESSION_S* s);
// Session of a client number, or nullptr when out of range or the module is not started.
P2P_SESSION_S* session_of(int client);
// Clock of the module: milliseconds and sleeps (the base clock, injectable in tests).
uint64_t now_ms();
void sleep_ms(uint32_t ms);

// Threads.
void session_cmd_proc(P2P_SESSION_S* s);
void session_send_proc(P2P_SESSION_S* s);
void listen_proc();
void speaker_proc();
void detect_proc();
int speaker_stop(P2P_SESSION_S* s);

// Sending one frame to a session (the sender thread, the playback and live calls).
int send_h264(P2P_SESSION_S* s, const uint8_t* data, uint32_t size);
int send_h265(P2P_SESSION_S* s, const uint8_t* data, uint32_t size);
int send_aac(P2P_SESSION_S* s, const uint8_t* data, uint32_t size);
int send_g711(P2P_SESSION_S* s, const uint8_t* data, uint32_t size, uint32_t wire_codec);

}  // namespace gw::p2p
