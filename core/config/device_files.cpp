/*
 * Keeps small settings as text files on the device: room address, push delay, two door names and
 * the firmware version. Writes go through write_file, which swaps in a finished temporary file;
 * the numeric reads go through read_file. Door names also live in gChannelName, which
 * LoadChannelConf fills and SetChannelName changes, both holding g_channel_mu while they work on
 * the names and the file.
 */
#include "core/config/device_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/device_root.h"

char gChannelName[2][CHANNEL_NAME_SIZE] = {"Door 1", "Door 2"};

namespace {

std::mutex g_channel_mu;

std::string dev(const char* p) {
  return plat::device_path(p);
}

// Whole-file replace: a temporary file renamed over the old one, so a crash never leaves
// half a file behind.
int write_file(const char* device_file, const void* data, size_t len) {
  const std::string path = dev(device_file);
  // The temporary file sits in the same directory because rename replaces a file atomically within
  // one file system.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = ::write(fd, data, len) == static_cast<ssize_t>(len);
  // fsync comes before the rename, so that after a power cut the final name does not point at data
  // that was still unwritten.
  ok = (::fsync(fd) == 0) && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// buf must hold max + 1 bytes, since the terminator goes at buf[n] and n can reach max; callers
// pass 32 for 33 bytes and 10 for 11.
int read_file(const char* device_file, char* buf, size_t max) {
  FILE* f = std::fopen(dev(device_file).c_str(), "rb");
  if (!f) return -1;
  size_t n = std::fread(buf, 1, max, f);
  std::fclose(f);
  buf[n] = '\0';
  return static_cast<int>(n);
}

void strip_line_end(char* s) {
  size_t n = std::strlen(s);
  if (n > 0 && s[n - 1] == '\n') s[--n] = '\0';
  if (n > 0 && s[n - 1] == '\r') s[n - 1] = '\0';
}

}  // namespace

void CopyUtf8Cut(char* out, int size, const char* in) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  if (!in) return;
  size_t n = std::strlen(in);
  size_t max = static_cast<size_t>(size - 1);
  if (n > max) {
    // With size 31, n starts at 30; if a two-byte character fills bytes 29 and 30, in[30] is a
    // continuation byte, n drops to 29 and the character is left out whole.
    n = max;
    // Back off over continuation bytes so a character is never cut in half.
    while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, in, n);
  out[n] = '\0';
}

// 0 means the file can be opened and -1 that it cannot, so the result does not work as a truth
// value.
int RoomInfoExists(void) {
  FILE* f = std::fopen(dev(ROOM_INFO_PATH).c_str(), "r");
  if (!f) return -1;
  std::fclose(f);
  return 0;
}

int WriteRoomInfo(int address) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", address);
  if (write_file(ROOM_INFO_PATH, text, static_cast<size_t>(n)) != 0) return -1;
  std::printf("addr is %s\n", text);
  return 0;
}

int ReadRoomInfo(int32_t* address) {
  char buf[33];
  if (!address || read_file(ROOM_INFO_PATH, buf, 32) < 0) return -1;
  *address = std::atoi(buf);
  return 0;
}

int WritePushInfo(int delay) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", delay);
  std::printf("Set delay is %s\n", text);
  return write_file(PUSH_INFO_PATH, text, static_cast<size_t>(n));
}

int ReadPushInfo(int32_t* delay) {
  if (!delay) return -1;
  char buf[11];
  if (read_file(PUSH_INFO_PATH, buf, 10) < 0) {
    WritePushInfo(100);
    *delay = 100;
    return 0;
  }
  std::printf("Get delay is %s\n", buf);
  *delay = std::atoi(buf);
  return 0;
}

void LoadChannelConf(void) {
  std::lock_guard lock(g_channel_mu);
  FILE* f = std::fopen(dev(CHANNEL_CONF_PATH).c_str(), "r");
  if (f) {
    char line[256];
    for (int door = 0; door < 2; ++door) {
      if (std::fgets(line, sizeof line, f)) {
        strip_line_end(line);
        CopyUtf8Cut(gChannelName[door], CHANNEL_NAME_SIZE, line);
      } else {
        // A file with one line leaves door 2 without a name; the defaults apply when the file
        // cannot be opened.
        gChannelName[door][0] = '\0';
      }
    }
    std::fclose(f);
    return;
  }
  std::strcpy(gChannelName[0], "Door 1");
  std::strcpy(gChannelName[1], "Door 2");
  char text[2 * CHANNEL_NAME_SIZE + 4];
  int n = std::snprintf(text, sizeof text, "%s\n%s\n", gChannelName[0], gChannelName[1]);
  write_file(CHANNEL_CONF_PATH, text, static_cast<size_t>(n));
}

int SetChannelName(int door, const char* name) {
  if (door < 0 || door > 1 || !name) return -1;
  std::lock_guard lock(g_channel_mu);
  char clean[CHANNEL_NAME_SIZE];
  CopyUtf8Cut(clean, CHANNEL_NAME_SIZE, name);
  // A line end inside a name would shift door 2's name in the file.
  for (char* c = clean; *c; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
  std::memcpy(gChannelName[door], clean, CHANNEL_NAME_SIZE);
  char text[2 * CHANNEL_NAME_SIZE + 4];
  int n = std::snprintf(text, sizeof text, "%s\n%s\n", gChannelName[0], gChannelName[1]);
  return write_file(CHANNEL_CONF_PATH, text, static_cast<size_t>(n));
}

int WriteFwVersion(void) {
  // The + 1 stores the terminator too, so "1.2.11" takes 7 bytes.
  return write_file(FW_CONF_PATH, FW_VERSION, std::strlen(FW_VERSION) + 1);
}
