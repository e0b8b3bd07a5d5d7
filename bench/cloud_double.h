// The cloud double (sim/cloud/double.py) as a child process for one benchmark, in its own
// temporary folder; stopped and its folder removed when the owner goes.
#pragma once
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_temp_dir.h"

namespace bench {

class CloudDouble {
 public:
  CloudDouble() = default;
  CloudDouble(const CloudDouble&) = delete;
  CloudDouble& operator=(const CloudDouble&) = delete;
  ~CloudDouble() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    cJSON_Delete(info_);
  }

  // Starts the double with these extra arguments, knowing `device` (UUID:AUTHKEY) and accepting
  // the binding `token` when they are given, and waits up to 30 s for it to publish its ports and
  // CA in double.json. False if it did not.
  bool start(std::initializer_list<const char*> args, const std::string& device = "",
             const std::string& token = "") {
    if (tmp_.path().empty()) return false;
    const std::string script = GW_SOURCE_DIR "/sim/cloud/double.py";
    const std::string devices = tmp_.path() + "/devices";
    const std::string tokens = tmp_.path() + "/tokens";
    // It ends with the benchmark, even one killed.
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--dir",
                                     tmp_.path().c_str(), "--exit-with-parent"};
    argv.insert(argv.end(), args);
    if (!device.empty()) {
      std::ofstream(devices) << device << "\n";
      argv.insert(argv.end(), {"--device-file", devices.c_str()});
    }
    if (!token.empty()) {
      std::ofstream(tokens) << token << "\n";
      argv.insert(argv.end(), {"--token-file", tokens.c_str()});
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 1);
      execv(argv[0], const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      std::ifstream f(tmp_.path() + "/double.json");
      std::stringstream s;
      s << f.rdbuf();
      if ((info_ = cJSON_Parse(s.str().c_str()))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A text member of double.json ("" where there is none).
  std::string text(const char* name) const {
    const cJSON* v = cJSON_GetObjectItem(info_, name);
    return cJSON_IsString(v) ? v->valuestring : "";
  }
  // A number member of double.json (0 where there is none).
  int number(const char* name) const {
    const cJSON* v = cJSON_GetObjectItem(info_, name);
    return cJSON_IsNumber(v) ? v->valueint : 0;
  }
  // A key the double hands an activated device, as it keeps them in <dir>/cloud_keys.json:
  // "storage_key", "media_key", or "ak", "sk", "token" of the object store with `in` "store"
  // ("" where there is none).
  std::string key(const char* name, const char* in = nullptr) const {
    std::ifstream f(tmp_.path() + "/cloud_keys.json");
    std::stringstream s;
    s << f.rdbuf();
    cJSON* keys = cJSON_Parse(s.str().c_str());
    const cJSON* v = cJSON_GetObjectItem(in ? cJSON_GetObjectItem(keys, in) : keys, name);
    std::string out = cJSON_IsString(v) ? v->valuestring : "";
    cJSON_Delete(keys);
    return out;
  }

 private:
  TempDir tmp_{"/tmp/bench-double-"};
  pid_t pid_ = -1;
  cJSON* info_ = nullptr;
};

}  // namespace bench
