// The streamer's record, shared by its thread (streamer.cpp) and its protocol steps
// (streamer_proto.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "camera/encryptor/encryptor.h"
#include "cloud/mqtt/moto_mqtt.h"
#include "p2p/streamer/gw_stream_codec.h"
#include "p2p/streamer/streamer.h"

namespace gw::p2p {

typedef enum {
  STREAMER_STATE_IDLE = 0,
  STREAMER_STATE_CONNECT = 1,
  STREAMER_STATE_DISCONNECT = 2,
  STREAMER_STATE_AUTH_DUE = 3,    // connected: command 0 is due
  STREAMER_STATE_ANSWER_DUE = 4,  // server verified: command 2 is due
  STREAMER_STATE_WAITING = 5,
  STREAMER_STATE_STREAMING = 6,
} STREAMER_STATE_E;

enum : uint32_t { kReqNone = 0, kReqStart = 1, kReqStop = 2 };
enum : int { kErrRecv = -703, kErrSend = -909, kErrNoMem = -3, kErrBusy = -938 };
enum : uint32_t { kStreamCount = 4 };

// What a start order names; copied under reqMu by the MQTT thread, taken by the streamer thread.
struct StreamRequest {
  char encKeyMd5[33];
  char motoId[144];
  char host[256];
  uint32_t port;
  char username[32];
  char password[32];
  char sessionId[33];
  uint32_t streamType;
};

struct Streamer {
  std::atomic<uint32_t> pause{0};
  std::atomic<uint32_t> state{STREAMER_STATE_IDLE};
  char devId[26] = {};
  char localKey[17] = {};

  // The order being served (thread only) and the last one received (under reqMu).
  StreamRequest cur{};
  std::mutex reqMu;
  StreamRequest req{};
  std::atomic<uint32_t> pending{kReqNone};

  char devRandom[64] = {};
  // 64 hexadecimal characters and their NUL.
  char serverRandom[65] = {};
  char serverSig[65] = {};
  std::atomic<uint32_t> mask{0};

  int sock = -1;
  bool localDump = false;  // sock is the dump file
  uint8_t* sendBuf = nullptr;
  uint32_t sendCap = 0;  // usable bytes (largest frame + framing)
  uint8_t* recvBuf = nullptr;
  uint32_t recvCap = 0;

  IPC_ENCRYPTOR_S* enc = nullptr;
  TPackager* packager = nullptr;
  MOTO_MQTT_S* moto = nullptr;
  std::atomic<TRANSFER_EVENT_CB> eventCb{nullptr};
  std::atomic<TRANSFER_RECV_AUDIO_CB> audioCb{nullptr};

  uint64_t newestPts = 0;
  uint32_t resync[kStreamCount] = {};
  std::mutex avMu;  // the media description, set by the transfer module's thread
  IPC_AV_INFO_S av{};

  uint32_t tbCodec = 0, tbSample = 0, tbBits = 0, tbChannels = 0;
  std::atomic<uint32_t> speaker{0};

  uint32_t rxStage = 0;  // 0 head, 1 body
  uint32_t rxExpect = 0;
  uint32_t rxMissing = 0;

  bool txPending = false;
  uint32_t txOffset = 0;
  uint32_t txLeft = 0;
  uint32_t cursor = kStreamCount - 1;
  uint64_t framePts = 0;
  uint32_t retry[kStreamCount] = {};

  // The answer to the server's challenge went out: only then may it complete the login.
  bool answerSent = false;
  uint64_t authDueMs = 0;    // the login must be over by then
  uint64_t connectAtMs = 0;  // a reconnect waits until then
  uint32_t backoffMs = 0;    // the next reconnect's wait
  std::atomic<bool> run{false};
  std::thread thread;
};

Streamer& streamer();

inline bool streamer_active(uint32_t st) {
  return st != STREAMER_STATE_IDLE;
}
// A socket is open and the login or the stream runs on it.
inline bool streamer_connected(uint32_t st) {
  return st >= STREAMER_STATE_AUTH_DUE;
}

// Protocol steps on the streamer thread.
int Receive();
int PrepareAuthBuffer(uint32_t id, uint32_t status);
int SendPending();
int SendStreams();
int CheckRecvSignature(const uint8_t* frame, uint32_t headLen, const uint8_t* last16,
                       const uint8_t* sig);
void CalcHmacSignature(const char* text, uint32_t len, char out[65]);
// State changes the protocol asks of the thread.
void streamer_reconnect();
void streamer_end_session(const char* why);
void streamer_give_event(P2P_TRANS_EVENT_E ev);
uint64_t streamer_now_ms();

}  // namespace gw::p2p
