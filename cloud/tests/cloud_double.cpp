// Starting and scripting the cloud double from tests (plain HTTP on its control port).
#include "cloud_double.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud/api/region.h"
#include "cloud/http/http_driver.h"
#include "cloud/tls/tls_wrapper.h"
#include "platform/tests/exec_args.h"

namespace {

// Adds the control port's header (hook_data: its {name, value}).
int add_auth(HTTP_SESSION_S* s, void* data) {
  // The pointer comes from hook_data and is only borrowed, so the pair must outlive the request;
  // control() and get() keep it in a local for that reason.
  const auto* h = static_cast<const std::pair<std::string, std::string>*>(data);
  return http_add_header(s, h->first.c_str(), h->second.c_str());
}

// Appends the reply to the string behind user_data in pieces of up to 4096 bytes. End of data and
// a read error both end the loop with 0, so whatever had arrived by then is kept.
int collect(HTTP_INF_RESP_S* r) {
  auto* out = static_cast<std::string*>(r->user_data);
  uint8_t buf[4096];
  for (;;) {
    int n = r->read(r->session, buf, sizeof(buf));
    if (n <= 0) break;
    out->append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

// Creates a private folder, starts the script on it and waits until the script has written its
// ports and CA paths there. On a false return the folder and the process id are kept, so stop()
// can still clean up.
bool CloudDouble::start(const std::string& extra_args, const std::string& device,
                        const std::string& token) {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/cloud-double-XXXXXX";
  dir = mkdtemp(tmpl);
  std::string script = std::string(GW_SOURCE_DIR) + "/sim/cloud/double.py";
  // The device's identity and the token go in files: the command line is anyone's to read.
  const std::string devices = dir + "/devices";
  const std::string tokens = dir + "/tokens";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the script is started.
  if (!device.empty()) std::ofstream(devices) << device << "\n";
  if (!token.empty()) std::ofstream(tokens) << token << "\n";
  // The gateway's handshake under ASan on a loaded machine may take longer than the double's 5 s
  // for a stranger's; these tests are not about strangers.
  std::vector<std::string> args = {"/usr/bin/python3", script, "--dir", dir,
                                   "--head-timeout",   "120"};
  if (!plugins) args.push_back("--no-plugins");
  if (!device.empty()) args.insert(args.end(), {"--device-file", devices});
  if (!token.empty()) args.insert(args.end(), {"--token-file", tokens});
  // Extra arguments are split at white space, so one that contains a space cannot be passed this
  // way.
  std::istringstream ss(extra_args);
  for (std::string a; ss >> a;) args.push_back(a);
  // The argument list and the error path are built before the fork. Allocating memory in the child
  // of a threaded process can hang if another thread held the heap's lock at that moment.
  const gwtest::ExecArgs exec_args(std::move(args));
  const std::string err_path = dir + "/double.err";
  pid_t pid = fork();
  if (pid == 0) {
    // The double dies with the test, and never holds the test runner's output open.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    exec_args.exec();
  }
  pid_ = pid;
  std::string info_path = dir + "/double.json";
  // A missing or half-written file does not parse, and the loop simply tries again. 300 rounds of
  // 100 ms give the script about 30 seconds.
  for (int i = 0; i < 300; ++i) {
    std::ifstream f(info_path);
    std::stringstream s;
    s << f.rdbuf();
    cJSON* j = cJSON_Parse(s.str().c_str());
    if (j) {
      https_port = cJSON_GetObjectItem(j, "https_port")->valueint;
      ctl_port = cJSON_GetObjectItem(j, "ctl_port")->valueint;
      wrong_ca_port = cJSON_GetObjectItem(j, "wrong_ca_port")->valueint;
      wrong_host_port = cJSON_GetObjectItem(j, "wrong_host_port")->valueint;
      expired_port = cJSON_GetObjectItem(j, "expired_port")->valueint;
      ca_der = cJSON_GetObjectItem(j, "ca_der")->valuestring;
      ca_pem = cJSON_GetObjectItem(j, "ca_pem")->valuestring;
      cJSON_Delete(j);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool CloudDouble::start_for_device(const char* uuid, const char* auth_key, const char* token) {
  // start() has to come first: it fills ca_der, used on the next line, and https_port, from which
  // api_url() is built. The identity is passed as "uuid:auth_key".
  if (!start("", std::string(uuid) + ":" + auth_key, token)) return false;
  if (vexo_tls_set_builtin_ca_file(ca_der.c_str()) != 0) return false;
  cloud_region_set_all(api_url().c_str(), "localhost");
  return true;
}

// Asks with SIGTERM, then checks up to 50 times, 50 ms apart, so about 2.5 seconds, before
// SIGKILL. Resetting pid_ and clearing dir makes a second call do nothing.
void CloudDouble::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 50 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, WNOHANG);
    pid_ = -1;
  }
  if (!dir.empty()) {
    // The path is copied because dir is cleared before the child uses it. The parent waits for rm,
    // so the removal has ended when stop() returns.
    std::string cmd_dir = dir;
    dir.clear();
    pid_t p = fork();
    if (p == 0) {
      execl("/bin/rm", "rm", "-rf", cmd_dir.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves without running the exit handlers inherited from
      // the test process.
      _exit(127);
    }
    int st;
    waitpid(p, &st, 0);
  }
}

std::string CloudDouble::api_url() const {
  return "https://localhost:" + std::to_string(https_port) + "/d.json";
}

// Posts the JSON to the control port and returns the reply's text, which is empty if no body came
// back. The request holds bare pointers into url, json and auth, so all three must live until the
// call returns.
std::string CloudDouble::control(const std::string& path, const std::string& json) {
  std::string out;
  std::string url = "http://127.0.0.1:" + std::to_string(ctl_port) + path;
  HTTP_REQUEST_S req{};
  req.method = HTTP_POST;
  req.url = url.c_str();
  req.version = 1;
  req.body = reinterpret_cast<const uint8_t*>(json.data());
  req.body_len = static_cast<int32_t>(json.size());
  const auto auth = double_auth_header(dir);
  req.add_headers = add_auth;
  // hook_data is not const, hence the cast; add_auth only reads the pair.
  req.hook_data = const_cast<std::pair<std::string, std::string>*>(&auth);
  __http_inf_com_hanle(&req, url.c_str(), HTTP_FLAG_JSON, collect, nullptr, &out);
  return out;
}

// The caller owns the parsed tree and must delete it. A reply that is empty or is not JSON gives
// null.
cJSON* CloudDouble::get(const std::string& path) {
  std::string out;
  std::string url = "http://127.0.0.1:" + std::to_string(ctl_port) + path;
  HTTP_REQUEST_S req{};
  req.method = HTTP_GET;
  req.url = url.c_str();
  req.version = 1;
  const auto auth = double_auth_header(dir);
  req.add_headers = add_auth;
  req.hook_data = const_cast<std::pair<std::string, std::string>*>(&auth);
  __http_inf_com_hanle(&req, url.c_str(), HTTP_FLAG_UA | HTTP_FLAG_KEEP_ALIVE, collect, nullptr,
                       &out);
  return cJSON_Parse(out.c_str());
}

// Splits the first line at its first colon: "Name: abc" becomes {"Name", "abc"}, with the spaces
// before the value dropped. A missing file or a line without a colon gives two empty strings.
std::pair<std::string, std::string> double_auth_header(const std::string& dir) {
  std::ifstream f(dir + "/control.header");
  std::string line;
  std::getline(f, line);
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return {};
  const size_t value = line.find_first_not_of(' ', colon + 1);
  return {line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)};
}

// The caller deletes the result; a missing file reads as empty text and so gives null.
cJSON* double_keys(const std::string& dir) {
  std::ifstream f(dir + "/cloud_keys.json");
  std::stringstream s;
  s << f.rdbuf();
  return cJSON_Parse(s.str().c_str());
}

// Matches are deep-copied because the full list is freed before returning; the caller owns the new
// array. It keeps the order of the double's list, on which last_ok relies when it takes the final
// entry. If that list could not be fetched, the loop runs zero times and the array is empty.
cJSON* double_requests_of(CloudDouble& d, const char* api) {
  cJSON* all = d.get("/requests");
  cJSON* out = cJSON_CreateArray();
  cJSON* r;
  cJSON_ArrayForEach(r, all) {
    cJSON* a = cJSON_GetObjectItem(r, "api");
    if (cJSON_IsString(a) && std::strcmp(a->valuestring, api) == 0)
      cJSON_AddItemToArray(out, cJSON_Duplicate(r, 1));
  }
  cJSON_Delete(all);
  return out;
}
