// The H.264 packetizer's RTP checked by independent peers: tshark dissects it, ffmpeg plays it
// back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2plib/rtp/frame_list.h"
#include "p2plib/rtp/h264_packetizer.h"
#include "p2plib/rtp/rtp.h"

// Checks the library's H.264 packetizer with programs that share no code with it. ffmpeg makes a
// short test video, which is cut into access units and turned into RTP packets. One test sends
// them over loopback UDP to a second ffmpeg and compares the decoded frames with those of the
// source; the other writes them to a capture file and reads what tshark makes of them. Files live
// in a temporary folder per test, and the programs run as child processes with a time limit.
extern char** environ;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, because mkdtemp puts the real name in place of the six X's.
    char tmpl[] = "/tmp/gw_rtp_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With GW_KEEP_TMP set to anything the folder stays, so the streams and listings of a failed
    // run can be looked at.
    if (std::getenv("GW_KEEP_TMP")) return;
    const std::string cmd = "rm -rf " + path;
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

// Starts a program found through PATH and returns its pid, or -1 if it could not be started.
// Without out_file the child writes to the test's own standard output.
pid_t spawn(const std::vector<std::string>& args, const std::string& out_file = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // ffmpeg takes key presses from its standard input, so it gets none. Its errors are dropped as
  // well, which leaves the exit status and the output file to judge by.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!out_file.empty())
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Returns the exit status, -1 if a signal ended the child, or -2 if it was still running at the
// limit and had to be killed. It looks every 20 ms, so 60000 ms is up to 3000 looks. The child is
// reaped in each case.
int wait_for(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

int run(const std::vector<std::string>& args, const std::string& out_file = "",
        int timeout_ms = 60000) {
  const pid_t pid = spawn(args, out_file);
  return pid < 0 ? -1 : wait_for(pid, timeout_ms);
}

// A file that cannot be opened reads as an empty string, which the callers notice by their counts.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The md5 column of an ffmpeg framemd5 listing, one entry per decoded frame.
std::vector<std::string> frame_hashes(const std::string& listing) {
  // Comment lines are skipped and only the text after the last comma is kept, so timestamps, which
  // may differ between a file and a live stream, play no part in the comparison.
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Splits an Annex-B stream into access units at its access unit delimiters.
std::vector<std::vector<uint8_t>> access_units(const std::string& es) {
  // A unit starts at a four-byte start code followed by a NAL unit of type 9, the low five bits of
  // its first byte. With starts at 0 and 700 in 1500 bytes, the units are 700 and 800 bytes long.
  // Anything before the first delimiter is left out, and a stream without delimiters gives no
  // units.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < es.size(); i++) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 0 && es[i + 3] == 1 && (es[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  }
  std::vector<std::vector<uint8_t>> aus;
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    aus.emplace_back(es.begin() + static_cast<long>(starts[k]),
                     es.begin() + static_cast<long>(end));
  }
  return aus;
}

// Makes the RTP packets of a whole stream as a WebRTC session sends them: 90 kHz clock, consecutive
// sequence.
std::vector<std::vector<uint8_t>> packetize_stream(const std::vector<std::vector<uint8_t>>& aus,
                                                   int fps) {
  vexo_p2p_memory_pool_t* pool = vexo_p2p_memory_pool_create(4096, 1500);
  rtp_session_t ses;
  vexo_p2p_rtp_session_init(&ses, 96, 0x1234ABCD);
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < aus.size(); i++) {
    // The frame takes a writable pointer, so it gets its own copy, which lives until the frame is
    // destroyed at the end of this turn.
    auto au = aus[i];
    // At 25 frames a second unit 3 lies at 120000 us, and the frame gets 120 ms beside it.
    const uint64_t pts_us = i * 1000000ull / static_cast<uint64_t>(fps);
    rtc_frame_t f{au.data(),
                  static_cast<uint32_t>(au.size()),
                  static_cast<uint32_t>(au.size()),
                  pts_us,
                  pts_us / 1000,
                  RTC_FRAME_VIDEO};
    rtc_packetized_frame_t* frame = vexo_p2p_rtc_packetized_frame_create(pool, &f);
    EXPECT_TRUE(frame) << "access unit " << i;
    if (!frame) break;
    while (rtc_packet_t* p = vexo_p2p_rtc_packetized_frame_next_packet(frame)) {
      const void* hdr;
      int hlen;
      // The session supplies the header and counts the sequence number on, so one session must
      // serve the whole stream. The header is copied out to be changed, since it comes back as
      // const.
      vexo_p2p_rtp_encode_rtp(&ses, -1, p->marker, p->payload_len, 0, &hdr, &hlen);
      rtp_hdr_t h;
      std::memcpy(&h, hdr, sizeof h);
      // Milliseconds times 90 give ticks of the 90 kHz clock: 40 ms, one frame at 25 a second, is
      // 3600 ticks. All packets of a frame get the same value.
      rtp_set_timestamp(&h, static_cast<uint32_t>(frame->pts * 90));
      std::memcpy(rtc_packet_rtp(p), &h, sizeof h);
      const uint8_t* b = rtc_packet_rtp(p);
      // The bytes are copied because the packet belongs to the frame, which is destroyed below.
      out.emplace_back(b, b + p->total_len);
    }
    vexo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
  }
  vexo_p2p_memory_pool_destroy(pool);
  return out;
}

std::string make_source(const TempDir& dir, int frames) {
  const std::string src = dir.path + "/src.h264";
  // aud=1 writes the delimiters that access_units() cuts at. The baseline profile has no B-frames,
  // so units come in display order and the rising timestamps given to them are right.
  const int rc = run({"ffmpeg",       "-hide_banner",
                      "-loglevel",    "error",
                      "-f",           "lavfi",
                      "-i",           "testsrc=size=320x240:rate=25",
                      "-frames:v",    std::to_string(frames),
                      "-c:v",         "libx264",
                      "-pix_fmt",     "yuv420p",
                      "-profile:v",   "baseline",
                      "-x264-params", "aud=1:keyint=25",
                      "-f",           "h264",
                      "-y",           src});
  EXPECT_EQ(rc, 0) << "ffmpeg could not make the source stream";
  return src;
}

// RTP takes the given port and RTCP the next one, so both must be free. The sockets are closed
// again, so the answer holds only for the moment. The test also uses it the other way round, to
// see when the player has bound its port.
bool port_pair_free(int port) {
  for (int p : {port, port + 1}) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TEST(RtpPeers, FfmpegPlaysPacketizedStreamFrameForFrame) {
  TempDir dir;
  // The player holds back the last few frames until more data arrives, so more are sent than
  // compared.
  const int frames = 80;
  const int compared = 60;
  const std::string src = make_source(dir, frames);
  const auto aus = access_units(slurp(src));
  ASSERT_EQ(aus.size(), static_cast<size_t>(frames));
  const auto packets = packetize_stream(aus, 25);

  ASSERT_EQ(run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", src, "-f", "framemd5", "-"},
                dir.path + "/src.md5"),
            0);
  const auto want = frame_hashes(slurp(dir.path + "/src.md5"));
  // One hash for each frame sent; the comparison at the end relies on this list being the longer
  // one.
  ASSERT_EQ(want.size(), static_cast<size_t>(frames));

  std::mt19937 rng(std::random_device{}());
  int port = 0;
  for (int tries = 0; tries < 50 && !port; tries++) {
    // Gives even ports from 20000 to 59998, as RTP is customarily on the even port of a pair. The
    // random seed keeps test runs side by side from trying the same ports.
    const int p = 20000 + 2 * static_cast<int>(rng() % 20000);
    if (port_pair_free(p)) port = p;
  }
  ASSERT_NE(port, 0);
  const std::string sdp = dir.path + "/in.sdp";
  // Payload type 96 must be the one given to the RTP session, and packetization-mode=1 is what
  // permits aggregated and fragmented NAL units. The unnamed stream closes at the end of the
  // statement, so the file is complete before the player opens it.
  std::ofstream(sdp)
      << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=rtp\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video "
      << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
  // An SDP file leads ffmpeg from a file to network input, so all three protocols must be allowed.
  const pid_t player = spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                              "file,udp,rtp", "-reorder_queue_size", "0", "-i", sdp, "-frames:v",
                              std::to_string(compared), "-f", "framemd5", "-"},
                             dir.path + "/rtp.md5");
  ASSERT_GT(player, 0);
  // The player is listening once the port is taken.
  for (int i = 0; i < 500 && port_pair_free(port); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(port_pair_free(port)) << "ffmpeg did not open its RTP port";

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& p : packets) {
    ASSERT_EQ(sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
    // UDP has no flow control: sent in one burst, the packets could overflow the player's socket
    // buffer, and one lost packet would spoil the frames after it.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  close(fd);
  // It stops by itself after the compared frames; a hung player is killed after a bound.
  wait_for(player, 20000);
  const auto got = frame_hashes(slurp(dir.path + "/rtp.md5"));
  ASSERT_EQ(got.size(), static_cast<size_t>(compared));
  // Compares the 60 frames received with the first 60 of the source's 80.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
}

TEST(RtpPeers, TsharkDissectsPacketizerOutputWithoutMalformedPackets) {
  TempDir dir;
  const std::string src = make_source(dir, 10);
  const auto packets = packetize_stream(access_units(slurp(src)), 25);
  ASSERT_FALSE(packets.empty());

  // A pcap of raw IPv4/UDP datagrams carrying the packets to port 5004.
  const std::string pcap = dir.path + "/rtp.pcap";
  std::ofstream out(pcap, std::ios::binary);
  // Numbers go out in the host's byte order; a pcap reader tells the order from the magic number
  // that comes first.
  auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  put32(0xA1B2C3D4);
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(101);  // raw IP
  uint32_t t = 0;
  for (const auto& p : packets) {
    // Each length includes its header: 1200 bytes of RTP make 1208 for UDP and 1228 for IP.
    const uint16_t udp_len = static_cast<uint16_t>(8 + p.size());
    const uint16_t ip_len = static_cast<uint16_t>(20 + udp_len);
    // Time goes in as seconds and microseconds, with packets 2 ms apart: t = 1002 becomes 1001 s
    // and 2000 us.
    put32(1000 + t / 1000);
    put32((t % 1000) * 1000);
    put32(ip_len);
    put32(ip_len);
    t += 2;
    uint8_t ip[20] = {0x45,
                      0,
                      static_cast<uint8_t>(ip_len >> 8),
                      static_cast<uint8_t>(ip_len),
                      0,
                      0,
                      0x40,
                      0,
                      64,
                      17,
                      0,
                      0,
                      127,
                      0,
                      0,
                      1,
                      127,
                      0,
                      0,
                      2};
    // The checksum field is still zero here, as the sum requires. Carries above 16 bits are folded
    // back in, so 0x2ABCD becomes 0xABCF, and the complement is stored high byte first.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    // The destination port is 5004, the one tshark is told to read as RTP below. A UDP checksum of
    // zero means none was computed, which IPv4 allows.
    const uint8_t udp[8] = {
        0x13, 0x88, 0x13, 0x8C, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len),
        0,    0};
    out.write(reinterpret_cast<const char*>(ip), 20);
    out.write(reinterpret_cast<const char*>(udp), 8);
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<long>(p.size()));
  }
  // Writes out what is still buffered; tshark would otherwise find a cut-off file.
  out.close();

  const std::string fields = dir.path + "/fields.txt";
  // The two -d options name the protocols, since nothing in a bare UDP datagram says that it holds
  // RTP or that type 96 is H.264. The output has one line per packet, with the -e fields in this
  // order and tabs between them.
  ASSERT_EQ(run({"tshark", "-n",
                 "-r",     pcap,
                 "-d",     "udp.port==5004,rtp",
                 "-d",     "rtp.pt==96,h264",
                 "-T",     "fields",
                 "-e",     "rtp.seq",
                 "-e",     "rtp.marker",
                 "-e",     "h264.nal_unit_hdr",
                 "-e",     "_ws.malformed",
                 "-e",     "_ws.expert.severity"},
                fields),
            0);
  std::istringstream in(slurp(fields));
  std::string line;
  size_t rows = 0;
  bool saw_stap = false, saw_fu = false;
  int prev_seq = -1;
  while (std::getline(in, line)) {
    rows++;
    std::vector<std::string> col;
    std::istringstream ls(line);
    std::string c;
    while (std::getline(ls, c, '\t')) col.push_back(c);
    // getline yields no entry for an empty last field, so a row can come out short; padding to the
    // five fields asked for keeps the reads below in range.
    col.resize(5);
    ASSERT_FALSE(col[0].empty()) << "not dissected as RTP: " << line;
    const int seq = std::stoi(col[0]);
    if (prev_seq >= 0) {
      // The sequence number has 16 bits, so 65535 is followed by 0.
      EXPECT_EQ(seq, (prev_seq + 1) & 0xFFFF);
    }
    prev_seq = seq;
    EXPECT_TRUE(col[3].empty()) << "malformed: " << line;
    // Looks only at the start of the field, the packet's own NAL type: 24 is an aggregate of
    // several units (STAP-A), 28 a fragment of one (FU-A).
    if (col[2].rfind("24", 0) == 0) saw_stap = true;
    if (col[2].rfind("28", 0) == 0) saw_fu = true;
  }
  EXPECT_EQ(rows, packets.size());
  // Both forms must turn up, or the stream did not exercise the packetizer's joining and splitting
  // at all.
  EXPECT_TRUE(saw_stap);
  EXPECT_TRUE(saw_fu);
}
