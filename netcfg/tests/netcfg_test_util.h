// Helpers of the provisioning and LAN control tests: frames written out by hand, a phone's TCP
// connection on loopback, log lines collected for the secrets check, and settings set for one
// test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/aes_helpers.h"
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "platform/tests/free_port.h"

namespace nct {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// A phone-layout frame; len_field overrides the len field (0: the true one).
inline Bytes phone_frame(uint32_t fr_num, uint32_t fr_type, const Bytes& payload,
                         uint32_t len_field = 0) {
  Bytes f = {0, 0, 0x55, 0xAA};
  put32(f, fr_num);
  put32(f, fr_type);
  put32(f, len_field ? len_field : static_cast<uint32_t>(payload.size() + 8));
  f.insert(f.end(), payload.begin(), payload.end());
  put32(f, static_cast<uint32_t>(crc32(0, f.data(), static_cast<uInt>(f.size()))));
  f.insert(f.end(), {0, 0, 0xAA, 0x55});
  return f;
}

inline Bytes ecb_encrypt(const uint8_t key[16], const std::string& plain) {
  uint8_t* out = nullptr;
  uint32_t n = 0;
  aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain.data()),
                    static_cast<uint32_t>(plain.size()), &out, &n, key);
  Bytes b(out, out + n);
  Free(out);
  return b;
}
// The plain text with its padding removed.
inline std::string ecb_decrypt(const uint8_t key[16], const Bytes& cipher) {
  if (cipher.empty()) return "";
  uint8_t* out = nullptr;
  uint32_t n = 0;
  if (aes128_ecb_decode(cipher.data(), static_cast<uint32_t>(cipher.size()), &out, &n, key) != 0)
    return "<undecryptable>";
  const int len = aes128_unpad_len(out, n);
  std::string s(reinterpret_cast<char*>(out), len < 0 ? n : static_cast<uint32_t>(len));
  Free(out);
  return s;
}

struct DevFrame {
  uint32_t fr_num = 0, fr_type = 0, ret = 0;
  Bytes payload;
};

// A phone's TCP connection to the LAN control server on loopback.
class Phone {
 public:
  explicit Phone(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Phone() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(const Bytes& b) {
    if (::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) < 0) {
    }
  }
  // The next whole device frame within ms, or false.
  bool recv(DevFrame* f, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (take(f)) return true;
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      uint8_t b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buf_.insert(buf_.end(), b, b + n);
    }
  }
  // Exactly n bytes as they arrive (empty after ms).
  Bytes recv_raw(size_t n, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (buf_.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      uint8_t b[4096];
      const ssize_t k = ::recv(fd_, b, sizeof b, 0);
      if (k <= 0) return {};
      buf_.insert(buf_.end(), b, b + k);
    }
    Bytes out(buf_.begin(), buf_.begin() + n);
    buf_.erase(buf_.begin(), buf_.begin() + n);
    return out;
  }
  // True when the server closed the connection within ms.
  bool closed_by_peer(int ms = 3000) {
    DevFrame f;
    while (!closed_ && recv(&f, ms)) {
    }
    return closed_;
  }

 private:
  bool take(DevFrame* f) {
    if (buf_.size() < 28) return false;
    const uint32_t len = get32(&buf_[12]);
    if (buf_.size() < len + 16) return false;
    f->fr_num = get32(&buf_[4]);
    f->fr_type = get32(&buf_[8]);
    f->ret = get32(&buf_[16]);
    f->payload.assign(buf_.begin() + 20, buf_.begin() + len + 8);
    buf_.erase(buf_.begin(), buf_.begin() + len + 16);
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  Bytes buf_;
};

// Every log line of the SDK side while it lives, at every level. Without a log manager nothing
// is logged at all: one is made first, whose own output drops the lines.
class LogLines {
 public:
  LogLines() {
    log_get_level(&old_);
    log_mng_init(LOG_LEVEL_TRACE, 1024, [](const char*) {});
    log_set_level(LOG_LEVEL_TRACE);
    {
      std::lock_guard<std::mutex> g(mu());
      lines().clear();
    }
    // Not under mu(): the log takes its own lock, and then mu() for each line.
    log_add_output("netcfg_test", [](const char* l) {
      std::lock_guard<std::mutex> g(mu());
      lines().emplace_back(l);
    });
  }
  ~LogLines() {
    log_del_output("netcfg_test");
    log_set_level(static_cast<LOG_LEVEL_E>(old_));
  }
  bool contains(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu());
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  int32_t old_ = LOG_LEVEL_WARN;
};

// A setting (environment variable) for the life of the object.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) {
    if (const char* o = std::getenv(name)) old_ = o, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~Setting() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

inline bool wait_until(const std::function<bool()>& cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A UDP socket on loopback: a free port, datagrams received with a time limit.
class Udp {
 public:
  explicit Udp(const char* addr = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  uint16_t port() const { return port_; }
  bool recv(Bytes* out, int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t b[2048];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n < 0) return false;
    out->assign(b, b + n);
    return true;
  }
  void send_to(uint16_t port, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP port on loopback that nobody uses and no bind to port 0 is handed meanwhile: the test
// names it to the peer that binds it.
inline uint16_t free_udp_port() {
  return gwtest::port_below_ephemeral(SOCK_DGRAM);
}

// The station as the cloud side reads it: connected, at 127.0.0.1.
inline int station_ip(WF_IF_E, WF_IP_INFO_S* ip) {
  *ip = WF_IP_INFO_S{};
  std::snprintf(ip->ip, sizeof ip->ip, "127.0.0.1");
  return 0;
}
inline int station_mode(WF_WK_MODE_E* m) {
  *m = WWM_STATION;
  return 0;
}
inline int station_up(WF_STATION_STAT_E* s) {
  *s = WSS_GOT_IP;
  return 0;
}
inline void register_station_hooks() {
  IOT_NETCFG_HOOKS_S h{};
  h.wf_get_ip = station_ip;
  h.wf_wk_mode_get = station_mode;
  h.wf_station_stat_get = station_up;
  iot_reg_netcfg_hooks(&h);
}

}  // namespace nct
