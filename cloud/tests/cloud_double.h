// Test harness: starts the cloud double on loopback, points the TLS trust at its CA, scripts it.
#pragma once
#include <cjson/cJSON.h>

#include <string>
#include <utility>

class CloudDouble {
 public:
  // Starts /usr/bin/python3 sim/cloud/double.py in a fresh folder, knowing `device` (UUID:AUTHKEY)
  // and accepting the binding `token` when they are given; false when it did not come up.
  bool start(const std::string& extra_args = "", const std::string& device = "",
             const std::string& token = "");
  // Starts it knowing one device and one binding token, and points the gateway's trusted CA
  // and every region endpoint at it.
  bool start_for_device(const char* uuid, const char* auth_key, const char* token);
  void stop();
  ~CloudDouble() { stop(); }

  // POST a JSON text to the control port; returns the reply text.
  std::string control(const std::string& path, const std::string& json);
  // GET from the control port, parsed (caller deletes).
  cJSON* get(const std::string& path);

  std::string api_url() const;
  int https_port = 0;
  int ctl_port = 0;
  int wrong_ca_port = 0;
  int wrong_host_port = 0;
  int expired_port = 0;
  bool plugins = false;  // also start the MQTT and object-store side
  std::string dir;
  std::string ca_der;
  std::string ca_pem;

 private:
  int pid_ = -1;
};

// The one header the double's control port asks for, {"Authorization", "Bearer ..."}, as the
// double of `dir` wrote it to <dir>/control.header (mode 0600); empty when it cannot be read.
std::pair<std::string, std::string> double_auth_header(const std::string& dir);

// The keys the double of `dir` hands an activated device ("storage_key", "media_key", "store"
// with "ak", "sk", "token"), as it keeps them in <dir>/cloud_keys.json (mode 0600), parsed (caller
// deletes); NULL when they cannot be read.
cJSON* double_keys(const std::string& dir);

// The records of one API the double received, as a parsed array (caller deletes).
cJSON* double_requests_of(CloudDouble& d, const char* api);
