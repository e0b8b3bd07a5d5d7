// The intercom serial link: the port, the send and receive rings, acknowledgement and pacing.
#pragma once
#include <cstdint>
#include <mutex>

constexpr int SERIAL_PORT_COUNT = 3;
constexpr int SERIAL_TALK_PORT = 2;
constexpr int SERIAL_RING_SLOTS = 10;
constexpr int SERIAL_INTER_FRAME_RUNS = 3;
// The acknowledgement and receive time-outs run on the clock, not on reads, so a pending
// frame on a quiet bus still expires.
constexpr uint32_t SERIAL_TIMEOUT_MS = 9000;
constexpr int SERIAL_MAX_ERRORS = 3;

typedef struct {
  uint8_t SendRing[SERIAL_RING_SLOTS][12];
  uint8_t RecvRing[SERIAL_RING_SLOTS][12];
  uint8_t Pending;
  uint8_t Done;
  uint8_t Error;
  uint8_t MatchedCount;  // index of the next armed byte the acknowledgement must bring
  uint8_t Length;
  uint8_t ArmedFrame[12];
  uint8_t Matched;
  uint8_t ErrorCount;
  uint64_t SendDeadlineMs;
  uint8_t ExpectedByte;
  uint8_t RecvBusy;
  uint8_t Gather[12];
  uint8_t GatherIndex;
  uint64_t RecvDeadlineMs;
  uint8_t RecvWrite;
  uint8_t RecvRead;
  uint8_t SendRead;
  uint8_t SendWrite;
  uint8_t InFrame;
  int32_t InterFrameDelay;
} SERIAL_LINK_S;

extern SERIAL_LINK_S gSerialLink[SERIAL_PORT_COUNT];
// Guards gSerialLink, the port and gDeviceState.LastSentFrame: frames may be queued from
// more than one thread.
extern std::recursive_mutex gSerialLinkMutex;

int StartTalkProcess(void);
int OpenSerialDevice(int port);
int SetSerialAttr(void);
int SerialPortFd(void);
void SerialSetPortFd(int fd);  // tests: a pseudo-terminal or a pipe
int SerialWrite(int port, const uint8_t* frame);
int SerialRead(int port, uint8_t* buffer);
void SerialQueueFrame(const uint8_t* data, int port);  // frame bytes 1 to 10
void SerialRecvByte(int port, uint8_t byte);
void SerialLinkService(int port);
int SerialGetFrame(uint8_t* buffer, int port);
int SerialArmSend(const uint8_t* frame, int length, int port);
void SerialSendDone(int port);
int SerialSetSendDelay(int port);
void SerialLinkInit(int port);
void SerialLinkUpdate(void);
int SerialLinkUp(void);
int SerialLinkEnabled(void);
