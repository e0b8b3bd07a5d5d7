// Helpers for the relay tests: a relay's side of the handshake built on the library's own codec,
// and a capture of the library's log lines.
#pragma once
#include <mbedtls/md.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/relay/relay_session.h"
#include "p2plib/relay/relay_tlv.h"

namespace relaytest {

// Collects the library's log lines while alive.
class LogCapture {
 public:
  LogCapture() : fp_(tmpfile()) { p2p_log_set_fp(fp_); }
  ~LogCapture() {
    p2p_log_set_fp(nullptr);
    if (fp_) fclose(fp_);
  }
  // Read by offset, never by moving the stream: the library's threads may write meanwhile, and a
  // write after a rewind would land over the lines already there.
  std::string text() const {
    std::string out;
    if (!fp_) return out;
    fflush(fp_);
    char buf[4096];
    ssize_t n;
    while ((n = pread(fileno(fp_), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  FILE* fp_;
};

inline std::string hmac_hex(const std::string& key, const std::string& text) {
  uint8_t mac[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                  reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                  reinterpret_cast<const uint8_t*>(text.data()), text.size(), mac);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : mac) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::string json_member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  if (json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  const size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

// The relay's side: opens the device's messages and answers them with the same credential.
struct FakeRelay {
  relay_session_t rs{};
  std::string credential;
  std::string server_random = "ServerRandom0123456789abcdefABCD";
  std::string last_body;
  std::string client_random, local_id, proof;
  int status = 200;

  explicit FakeRelay(const std::string& cred) : credential(cred) {
    relay_session_setup(&rs, cred.c_str());
    relay_session_begin(&rs, "sid-1", "user-1", 0, "relay", "relay");
  }
  ~FakeRelay() { relay_session_release(&rs); }

  // Packet type of a device message (its body in last_body), or -1.
  int open(const uint8_t* p, size_t n) {
    uint8_t body[2100];
    uint16_t type = 0;
    if (relay_session_open(&rs, p, n, &type, body, sizeof body) != 0) return -1;
    last_body = reinterpret_cast<char*>(body);
    return type;
  }
  std::vector<uint8_t> seal(uint16_t type, const std::string& json) {
    std::vector<uint8_t> out(RELAY_HANDSHAKE_BUF);
    int off = 0;
    static const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    relay_session_encrypt_handshake_iv(&rs, type, json.c_str(), iv, out.data(), out.size(), &off);
    out.resize(static_cast<size_t>(off));
    return out;
  }
  // The response to a request just opened (user and session as in the request's children).
  std::vector<uint8_t> response(const std::string& user, const std::string& sid,
                                const std::string& sig_override = "") {
    const std::string auth = json_member(last_body, "authorization");
    client_random = auth.substr(auth.find('=') + 1);
    local_id =
        json_member(last_body, json_member(last_body, "clientType") == "0" ? "devId" : "uId");
    proof = hmac_hex(credential, user + ":" + sid + ":" + local_id + ":" + client_random);
    return seal(RELAY_PKT_RESPONSE, "{\"statuscode\":" + std::to_string(status) +
                                        ",\"authorization\":\"signature=" +
                                        (sig_override.empty() ? proof : sig_override) +
                                        ",random=" + server_random + "\"}");
  }
  bool ack_ok(const std::string& user, const std::string& sid) const {
    return json_member(last_body, "authorization") ==
           "signature=" + hmac_hex(credential, user + ":" + sid + ":" + local_id + ":" + proof +
                                                   ":" + server_random);
  }
  std::vector<uint8_t> complete(int code = 200) {
    return seal(RELAY_PKT_COMPLETE,
                "{\"method\":\"complete\",\"statuscode\":" + std::to_string(code) + "}");
  }
};

}  // namespace relaytest
