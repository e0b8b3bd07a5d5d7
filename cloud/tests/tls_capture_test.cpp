// What the TLS wrapper puts on the wire, read back by tshark from a loopback capture:
// TLS 1.2, the device's five suites offered, one of them chosen, SNI equal to the host.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cloud/api/cloud_api.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud_double.h"
#include "platform/tests/exec_args.h"
#include "platform/tests/scratch_dir.h"

namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& out_path) {
  const gwtest::ExecArgs exec_args(args);
  pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    exec_args.exec();
  }
  return pid;
}

std::string run(const std::vector<std::string>& args) {
  static const std::string dir = gwtest::scratch_dir("tls-capture");
  const std::string out = dir + "/out";
  pid_t p = spawn(args, out);
  int st = 0;
  waitpid(p, &st, 0);
  std::string text;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  unlink(out.c_str());
  return text;
}

TEST(TlsCapture, Tls12WithAnOfferedSuiteAndSni) {
  if (access("/usr/bin/tshark", X_OK) != 0 || geteuid() != 0)
    GTEST_SKIP() << "tshark capture not available";
  CloudDouble dbl;
  ASSERT_TRUE(dbl.start("", "capuuid:capauthkey0123456789abcdef0123", "AYcap12345wxyz"));
  ASSERT_EQ(0, vexo_tls_set_builtin_ca_file(dbl.ca_der.c_str()));
  std::string pcap = dbl.dir + "/lo.pcap";
  std::string log = dbl.dir + "/dumpcap.log";
  pid_t cap = spawn({"/usr/bin/dumpcap", "-q", "-i", "lo", "-f",
                     "tcp port " + std::to_string(dbl.https_port), "-w", pcap},
                    log);
  // dumpcap creates its file only once its capture runs (filter attached, ring bound).
  struct stat sb {};
  for (int i = 0; i < 600 && stat(pcap.c_str(), &sb) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int st = 0;
  if (stat(pcap.c_str(), &sb) != 0) {
    kill(cap, SIGKILL);
    waitpid(cap, &st, 0);
    FAIL() << "dumpcap did not start";
  }
  cJSON* r = nullptr;
  int ret = httpc_gw_get_urlcfg_v41(dbl.api_url().c_str(), "capuuid",
                                    "capauthkey0123456789abcdef0123", "cap12345", "AY", &r);
  cJSON_Delete(r);
  EXPECT_EQ(0, ret);
  std::string port = std::to_string(dbl.https_port);
  auto hellos = [&](const char* type, const char* field) {
    return run({"/usr/bin/tshark", "-r", pcap, "-d", "tcp.port==" + port + ",tls", "-Y",
                std::string("tls.handshake.type==") + type, "-T", "fields", "-E", "separator=|",
                "-e", field, "-e", "tls.handshake.ciphersuite"});
  };
  // dumpcap takes packets from the kernel in batches and loses those not yet taken when it is
  // stopped: it is stopped once its file holds the server's hello, however late it gets to write.
  auto server_hello_kept = [&] {
    return hellos("2", "tls.handshake.version").find('|') != std::string::npos;
  };
  for (int i = 0; ret == 0 && i < 150 && !server_hello_kept(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(cap, SIGINT);
  waitpid(cap, &st, 0);
  std::string hello = hellos("1", "tls.handshake.extensions_server_name");
  std::string server = hellos("2", "tls.handshake.version");
  // ClientHello: SNI "localhost" and the pinned suites in their order; the PSK suite 0x00ae is
  // left out by mbedtls because no pre-shared key is configured.
  EXPECT_NE(std::string::npos, hello.find("localhost|0xc013,0xc027,0xc02b,0xc009")) << hello;
  // ServerHello: TLS 1.2 and one of them (the double's ECDSA certificate picks 0xc02b).
  EXPECT_NE(std::string::npos, server.find("0x0303|0xc02b")) << server;
}

}  // namespace
