/*
 * Carries frames between the talk port and two rings, one for sending and one for receiving, where
 * a first byte of 0 marks a free slot. A sent frame is armed and compared with its echo byte by
 * byte in SerialRecvByte, which also gathers incoming frames for SerialGetFrame. SerialLinkService
 * has to run repeatedly: it handles time-outs, mismatches and the pause between frames. The link
 * state is guarded by one mutex, and most port arguments are ignored in favour of
 * SERIAL_TALK_PORT.
 */
#include "core/intercom/serial_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board/door_io.h"
#include "core/clock/app_clock.h"
#include "core/device_state.h"
#include "core/intercom/com_frame.h"
#include "core/intercom/talk_process.h"
#include "platform/device_root.h"
#include "platform/thread_start.h"

SERIAL_LINK_S gSerialLink[SERIAL_PORT_COUNT];
// Recursive because locked functions call each other: SerialRecvByte calls SerialSendDone, which
// calls SerialSetSendDelay, and each takes the lock.
std::recursive_mutex gSerialLinkMutex;

namespace {

constexpr const char* kPortPaths[SERIAL_PORT_COUNT] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"};
std::atomic<int> g_port_fd{-1};
std::atomic<int32_t> g_link_enable{0};

void advance(uint8_t& index) {
  index = static_cast<uint8_t>((index + 1) % SERIAL_RING_SLOTS);
}

void drop_send_slot(SERIAL_LINK_S& l) {
  l.SendRing[l.SendRead][0] = 0;
  advance(l.SendRead);
}

// Runs before the end byte is stored, so a whole frame shows as GatherIndex 11: the start byte and
// ten more. That is why raw gets its last byte by hand. A frame from BuildBusConfigFrame has 0x10
// in byte 10, which no checksum with bit 7 set can equal, so it is not queued below.
void gather_end(SERIAL_LINK_S& l) {
  l.InFrame = 0;
  l.RecvDeadlineMs = AppNowMs() + SERIAL_TIMEOUT_MS;
  // Only a whole frame of the configuration form may pulse the relay: noise on the bus
  // must never open the door.
  uint8_t raw[12];
  std::memcpy(raw, l.Gather, 12);
  raw[11] = COM_FRAME_END;
  if (l.GatherIndex == 11 && IsUnlockConfigFrame(raw, 12)) {
    PulseUnlockRelay(nullptr);
  }
  if (l.GatherIndex == 11 && l.Gather[0] == COM_FRAME_START &&
      ComFrameChecksum(l.Gather) == l.Gather[10]) {
    uint8_t* slot = l.RecvRing[l.RecvWrite];
    // A slot still unread means the ring is full; the new frame is then dropped and the older ones
    // kept.
    if (slot[0] == 0) {
      for (int i = 1; i < 12; ++i) {
        uint8_t b = (i == 11) ? COM_FRAME_END : l.Gather[i];
        // Takes the wire offset off again, so readers get plain values: 0x1D becomes order 13. The
        // end byte 3 is below 16 and stays as it is.
        slot[i] = b > 15 ? static_cast<uint8_t>(b - 16) : b;
      }
      slot[0] = 2;
      advance(l.RecvWrite);
    }
    SerialSetSendDelay(SERIAL_TALK_PORT);
  }
  l.RecvBusy = 0;
}

}  // namespace

int OpenSerialDevice(int port) {
  if (port < 0 || port >= SERIAL_PORT_COUNT) return -1;
  std::string path = plat::device_path(kPortPaths[port]);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) std::printf("HiSerial Can't Open Serial HiSerDevice\n");
  return fd;
}

// Sets 9600 baud, 8 data bits, no parity and one stop bit. The settings belong to the port, not to
// this descriptor, so it can be closed again before StartTalkProcess opens its own.
int SetSerialAttr(void) {
  int fd = OpenSerialDevice(SERIAL_TALK_PORT);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    ::close(fd);
    return -1;
  }
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8;
  t.c_iflag |= IGNPAR;
  // Software flow control must be off: 0x11 and 0x13 are XON and XOFF, but also the wire forms of
  // the values 1 and 3. CR and LF translation would likewise alter frame bytes.
  t.c_iflag &= ~(INPCK | INLCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  int rc = tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
  return rc;
}

int SerialPortFd(void) {
  return g_port_fd.load();
}
// The descriptor it replaces is not closed here.
void SerialSetPortFd(int fd) {
  g_port_fd.store(fd);
}

// Returns 0 or 255, not -1. A full output buffer is retried at 1 ms intervals, at most 100 times
// for the whole frame, with the link mutex held meanwhile. After a failure part of the frame may
// already be on the bus.
int SerialWrite(int port, const uint8_t* frame) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  const int fd = g_port_fd.load();
  size_t off = 0;
  int tries = 0;
  while (off < 12 && fd >= 0 && tries < 100) {
    ssize_t w = ::write(fd, frame + off, 12 - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
    } else if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      ++tries;
      AppSleepMs(1);
    } else {
      break;
    }
  }
  if (off != 12) {
    std::printf("s32Ret=%#x,fuc:%s,line:%d\n", static_cast<unsigned>(-1), "SerialWrite", __LINE__);
    return 255;
  }
  std::printf("SerialWrite 0x%x\n", frame[1]);
  return 0;
}

int SerialRead(int port, uint8_t* buffer) {
  (void)port;
  ssize_t n = ::read(g_port_fd.load(), buffer, 12);
  return n < 0 ? -1 : static_cast<int>(n);
}

// data is the ten bytes after the start byte, checksum included: data[0] goes to slot[1]. A whole
// frame passed here would be shifted by one.
void SerialQueueFrame(const uint8_t* data, int port) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[SERIAL_TALK_PORT];
  const uint8_t slot_index = l.SendWrite;
  uint8_t* slot = l.SendRing[slot_index];
  for (int i = 1; i <= 10; ++i) {
    gDeviceState.LastSentFrame[i] = static_cast<uint8_t>(data[i - 1] - COM_VALUE_OFFSET);
    slot[i] = data[i - 1];
  }
  gDeviceState.LastSentFrame[0] = 2;
  gDeviceState.LastSentFrame[11] = 3;
  slot[0] = COM_FRAME_START;
  slot[11] = COM_FRAME_END;
  // An idle link arms the frame before it goes out, so that its echo on the bus is the
  // acknowledgement.
  if (!l.Pending && !l.RecvBusy && slot_index == l.SendRead && g_link_enable.load() == 1)
    SerialArmSend(slot, 12, port);
  SerialWrite(SERIAL_TALK_PORT, slot);
  advance(l.SendWrite);
}

void SerialRecvByte(int port, uint8_t byte) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[SERIAL_TALK_PORT];
  if (l.Pending) {
    if (byte == l.ExpectedByte) {
      l.Matched = 1;
      // The offset and the checksum's bit 7 keep 0x03 out of the other bytes of an armed talk,
      // coding or state frame, so a match on it means the echo is complete.
      if (byte == COM_FRAME_END) {
        l.Done = 1;
        SerialSendDone(SERIAL_TALK_PORT);
      } else if (l.MatchedCount < 11) {
        l.Matched = 0;
        ++l.MatchedCount;
        l.ExpectedByte = l.ArmedFrame[l.MatchedCount];
      }
    } else {
      // Only noted here; SerialLinkService acts on it in its next run.
      l.Error = 1;
    }
  }
  // Every byte also reaches the gatherer: other units' frames are never swallowed while
  // a send waits for its acknowledgement.
  if (byte == COM_FRAME_START) {
    l.GatherIndex = 0;
    l.InFrame = 1;
  } else if (byte == COM_FRAME_END) {
    gather_end(l);
  }
  // Each byte of a frame extends the deadline. After an end byte gather_end has cleared InFrame,
  // so RecvBusy stays 0 and sending may go on.
  if (l.InFrame) {
    l.RecvBusy = 1;
    l.RecvDeadlineMs = AppNowMs() + SERIAL_TIMEOUT_MS;
  }
  l.Gather[l.GatherIndex] = byte;
  // Wrapping keeps long noise inside the buffer. It also overwrites Gather[0], so gather_end no
  // longer finds a start byte there and rejects the run.
  l.GatherIndex = static_cast<uint8_t>((l.GatherIndex + 1) % 12);
}

void SerialSendDone(int port) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[SERIAL_TALK_PORT];
  if (!l.Done) return;
  l.ErrorCount = 0;
  l.Pending = 0;
  l.Done = 0;
  drop_send_slot(l);
  SerialSetSendDelay(SERIAL_TALK_PORT);
}

// Prepares the echo comparison and writes nothing to the port. Call it only when Pending is 0, as
// SerialQueueFrame and SerialLinkService do: ArmedFrame and MatchedCount are overwritten before
// Pending is tested.
int SerialArmSend(const uint8_t* frame, int length, int port) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[SERIAL_TALK_PORT];
  if (length < 0 || length > 12) return 0;
  std::memcpy(l.ArmedFrame, frame, static_cast<size_t>(length));
  l.MatchedCount = 0;
  l.Length = static_cast<uint8_t>(length);
  if (l.Pending || length == 0) return 0;
  l.Pending = 1;
  l.Matched = 1;
  l.SendDeadlineMs = AppNowMs() + SERIAL_TIMEOUT_MS;
  l.ExpectedByte = l.ArmedFrame[0];
  return 1;
}

// The delay counts runs of SerialLinkService, not milliseconds, and only runs in which a frame
// waits on an idle link.
int SerialSetSendDelay(int port) {
  if (port != SERIAL_TALK_PORT) return 0;
  std::lock_guard lock(gSerialLinkMutex);
  gSerialLink[SERIAL_TALK_PORT].InterFrameDelay = SERIAL_INTER_FRAME_RUNS;
  return 1;
}

void SerialLinkService(int port) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[SERIAL_TALK_PORT];
  const uint64_t now = AppNowMs();
  SerialLinkUpdate();
  // No complete echo in time: the frame is given up at once, unlike a mismatch below, which leaves
  // it in its slot until SERIAL_MAX_ERRORS is reached.
  if (l.Pending && now >= l.SendDeadlineMs) {
    l.Pending = 0;
    l.ErrorCount = 0;
    drop_send_slot(l);
  }
  // A sender that stops in mid-frame must not block sending for good.
  if (l.RecvBusy && now >= l.RecvDeadlineMs) l.RecvBusy = 0;
  if (l.SendRing[l.SendRead][0] != 0 && !l.RecvBusy && !l.Pending && g_link_enable.load() == 1) {
    if (l.InterFrameDelay != 0) {
      --l.InterFrameDelay;
    } else if (!SerialArmSend(l.SendRing[l.SendRead], 12, SERIAL_TALK_PORT)) {
      SerialSetSendDelay(SERIAL_TALK_PORT);
    }
  }
  if (l.Pending && l.Error) {
    std::printf("error 0x%x 0x%x\n", l.Error, l.Pending);
    ++l.ErrorCount;
    l.Error = 0;
    l.Pending = 0;
    l.RecvBusy = 0;
    SerialSetSendDelay(SERIAL_TALK_PORT);
    if (l.ErrorCount >= SERIAL_MAX_ERRORS) {
      l.ErrorCount = 0;
      drop_send_slot(l);
    }
  }
}

int SerialGetFrame(uint8_t* buffer, int port) {
  (void)port;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[SERIAL_TALK_PORT];
  uint8_t* slot = l.RecvRing[l.RecvRead];
  if (slot[0] == 0) return 0;
  // Cleared before the copy, so the caller's buffer[0] is 0 and not the start byte.
  slot[0] = 0;
  std::memcpy(buffer, slot, 12);
  advance(l.RecvRead);
  return 1;
}

void SerialLinkInit(int port) {
  if (port < 0 || port >= SERIAL_PORT_COUNT) return;
  std::lock_guard lock(gSerialLinkMutex);
  SERIAL_LINK_S& l = gSerialLink[port];
  l = SERIAL_LINK_S{};
  l.InterFrameDelay = SERIAL_INTER_FRAME_RUNS;
  l.RecvWrite = 0;
  l.InFrame = 0;
  l.Matched = 0;
  SerialLinkUpdate();
}

// SerialLinkUp answers 1 every time, so the first call enables the link and nothing turns it off
// again. Until then no frame is armed.
void SerialLinkUpdate(void) {
  if (SerialLinkUp()) g_link_enable.store(1);
}

int SerialLinkUp(void) {
  return 1;
}
int SerialLinkEnabled(void) {
  return g_link_enable.load();
}

// The thread starts last, when the descriptor and the link state are set. The result is only that
// of the thread start: if the port cannot be opened, the descriptor stays -1 and SerialWrite
// returns 255.
int StartTalkProcess(void) {
  SetSerialAttr();
  g_port_fd.store(OpenSerialDevice(SERIAL_TALK_PORT));
  SerialLinkInit(SERIAL_TALK_PORT);
  return plat::thread_start_detached("ProcessTalkData", ProcessTalkData, nullptr);
}
