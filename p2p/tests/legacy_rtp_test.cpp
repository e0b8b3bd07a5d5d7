// The transfer protocol's RTP packers: the byte vectors, size limits and piece bounds, and an
// H.264 stream packed here and replayed into ffmpeg as RTP decoding to the source's frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/rtp_pack/legacy_rtp.h"
#include "p2p_peer_harness.h"
#include "platform/tests/scratch_dir.h"

namespace {

// The RTP sequence number is big-endian in bytes 2 and 3 of the header.
uint16_t seq_of(const uint8_t* p) {
  return static_cast<uint16_t>(p[2] << 8 | p[3]);
}
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

TEST(LegacyRtp, AdtsHeaderComposesAndParsesBack) {
  uint8_t h[7];
  ASSERT_EQ(0, vexo_ipc_comb_adts_header(1, 11, 1, 371, h));
  EXPECT_EQ(0xFF, h[0]);
  EXPECT_EQ(0xF9, h[1]);
  // The 13-bit frame length is spread over three bytes. For 371 the top two bits are 0, the next
  // eight are 371 >> 3 = 0x2E, and the low three (3) open h[5] as 0x60. The fullness 0x7FF fills
  // the rest: five ones make h[5] 0x7F, six more make h[6] 0xFC.
  EXPECT_EQ(0, h[3] & 3);
  EXPECT_EQ(0x2E, h[4]);
  EXPECT_EQ(0x7F, h[5]);
  EXPECT_EQ(0xFC, h[6]);
  ADTS_HEADER_S a;
  ASSERT_EQ(0, vexo_ipc_parse_adts_header(h, &a));
  EXPECT_EQ(371u, a.aac_frame_length);
  EXPECT_EQ(11u, a.sf_index);
  EXPECT_EQ(1u, a.profile);
  EXPECT_EQ(1u, a.channel_configuration);
  EXPECT_EQ(0x7FFu, a.adts_buffer_fullness);
  // A frame length counts the 7-byte header, so 6 cannot be valid.
  EXPECT_EQ(-2, vexo_ipc_comb_adts_header(1, 11, 1, 6, h));
  // The sync word needs twelve set bits, and 0xFF 0xE0 has only eleven.
  const uint8_t not_adts[7] = {0xFF, 0xE0, 0, 0, 0, 0, 0};
  EXPECT_EQ(-1, vexo_ipc_parse_adts_header(not_adts, &a));
}

TEST(LegacyRtp, AacAndPcmSizesCountersAndPayloadTypes) {
  std::vector<uint8_t> buf(1500), data(1500, 0x5A);
  int len = -1;
  const int c = 3;
  // 1416 is the largest payload accepted: 12 bytes of RTP header and 4 of AU header bring it to
  // 1432. Bytes 12 and 13 give the AU header length in bits (16), and the next two hold the size
  // shifted left by three.
  ASSERT_EQ(0, vexo_ipc_pack_aac_rtp(data.data(), 1416, &len, buf.data(), c));
  EXPECT_EQ(1432, len);
  EXPECT_EQ(0xE1, buf[1]);
  EXPECT_EQ(0x00, buf[12]);
  EXPECT_EQ(0x10, buf[13]);
  EXPECT_EQ(1416u << 3, static_cast<uint32_t>(buf[14] << 8 | buf[15]));
  const uint16_t s0 = seq_of(buf.data());
  const uint32_t w0 = be32(buf.data() + 8);
  EXPECT_EQ(0u, be32(buf.data() + 4));
  // One byte more is no error but yields length 0. The header in buf is rewritten all the same,
  // with the sequence number 2 further on and the word at offset 8 up by 4.
  ASSERT_EQ(0, vexo_ipc_pack_aac_rtp(data.data(), 1417, &len, buf.data(), c));
  EXPECT_EQ(0, len);
  EXPECT_EQ(static_cast<uint16_t>(s0 + 2), seq_of(buf.data()));
  EXPECT_EQ(w0 + 4, be32(buf.data() + 8));

  struct {
    uint32_t codec;
    int pt;
  } pts[] = {{133, 0}, {134, 8}, {129, 99}, {131, 99}};
  // 1414 bytes plus the 12-byte header make 1426. buf[1] is compared whole, so the marker bit must
  // be clear as well as the payload type right.
  for (auto p : pts) {
    ASSERT_EQ(0,
              vexo_ipc_pack_pcm_rtp(data.data(), 1414, p.codec, &len, buf.data(), 1500, 77, 0, c));
    EXPECT_EQ(1426, len);
    EXPECT_EQ(p.pt, buf[1]);
    EXPECT_EQ(77u, be32(buf.data() + 4));
    EXPECT_EQ(11u, be32(buf.data() + 8));
  }
  // One byte over the PCM limit is reported like the AAC case: success with length 0.
  ASSERT_EQ(0, vexo_ipc_pack_pcm_rtp(data.data(), 1415, 133, &len, buf.data(), 1500, 0, 0, c));
  EXPECT_EQ(0, len);
  // A buffer that cannot hold the packet, and client indexes outside 0..19, are refused.
  EXPECT_EQ(-2, vexo_ipc_pack_pcm_rtp(data.data(), 320, 133, &len, buf.data(), 331, 0, 0, c));
  EXPECT_EQ(-2, vexo_ipc_pack_pcm_rtp(data.data(), 320, 133, &len, buf.data(), 1500, 0, 0, 20));
  EXPECT_EQ(-2, vexo_ipc_pack_aac_rtp(data.data(), 320, &len, buf.data(), -1));

  uint8_t au[64];
  uint16_t out_len = 0;
  // A round trip of 40 bytes, then the two near misses: an output buffer one byte too small, and a
  // packet one byte shorter than its AU header promises.
  ASSERT_EQ(0, vexo_ipc_pack_aac_rtp(data.data(), 40, &len, buf.data(), c));
  EXPECT_EQ(0, vexo_ipc_unpack_aac_rtp(buf.data(), len, au, sizeof au, &out_len));
  EXPECT_EQ(40, out_len);
  EXPECT_EQ(-1, vexo_ipc_unpack_aac_rtp(buf.data(), len, au, 39, &out_len));
  EXPECT_EQ(-1, vexo_ipc_unpack_aac_rtp(buf.data(), len - 1, au, sizeof au, &out_len));
}

// n counts the header byte but not the start code, so the vector holds n + 4 bytes. The stepping
// payload lets a test notice a piece copied from the wrong offset.
std::vector<uint8_t> nal(int n, uint8_t header) {
  std::vector<uint8_t> v = {0, 0, 0, 1, header};
  for (int i = 1; i < n; ++i) v.push_back(static_cast<uint8_t>(i * 7));
  return v;
}

TEST(LegacyRtp, H264FragmentsOfAFourThousandByteUnit) {
  auto unit = nal(4000, 0x65);
  ANNEXB_NALU_S u;
  ASSERT_EQ(0, vexo_ipc_get_annexb_nalu(&u, unit.data(), static_cast<int>(unit.size())));
  EXPECT_EQ(4u, u.startcodeprefix_len);
  EXPECT_EQ(4000u, u.len);
  EXPECT_EQ(5u, u.nal_unit_type);
  // Positions count from the byte after the unit header, so 4000 bytes leave 3999 to cut: three
  // pieces of 1250 and one of 249. Each packet adds 14 bytes: the RTP header, the FU indicator and
  // the FU header. The FU header is the unit type 5 with 0x80 on the first piece and 0x40 on the
  // last.
  struct {
    int pos, piece;
    uint8_t fu;
    int len;
    int marker;
  } want[] = {{0, 1, 0x85, 1264, 0},
              {1250, 2, 0x05, 1264, 0},
              {2500, 2, 0x05, 1264, 0},
              {3750, 3, 0x45, 14 + 249, 1}};
  uint8_t buf[1400];
  int len = 0;
  uint16_t prev = 0;
  for (size_t k = 0; k < 4; ++k) {
    const uint32_t ts = k == 0 ? 9000 : 12345;  // later pieces keep the first piece's time
    ASSERT_EQ(
        0, vexo_ipc_pack_h264_rtp_pack(&u, want[k].pos, want[k].piece, buf, &len, 1400, ts, 0, 4));
    EXPECT_EQ(want[k].len, len);
    // The indicator keeps the importance bits of 0x65 (0x60) and puts type 28, FU-A, in place of
    // the unit type.
    EXPECT_EQ(0x7C, buf[12]);
    EXPECT_EQ(want[k].fu, buf[13]);
    EXPECT_EQ(want[k].marker, buf[1] >> 7);
    EXPECT_EQ(96, buf[1] & 0x7F);
    EXPECT_EQ(9000u, be32(buf + 4));
    EXPECT_EQ(10u, be32(buf + 8));
    // Four bytes of start code and one of unit header lie before position 0. The unit header is
    // not copied, since the two FU bytes carry its content.
    EXPECT_EQ(unit[5 + want[k].pos], buf[14]);
    if (k) {
      // The cast lets the comparison hold when the counter wraps from 65535 to 0.
      EXPECT_EQ(static_cast<uint16_t>(prev + 1), seq_of(buf));
    }
    prev = seq_of(buf);
  }
}

TEST(LegacyRtp, PiecesOutsideTheUnitAreRefused) {
  auto unit = nal(2000, 0x41);
  ANNEXB_NALU_S u;
  ASSERT_EQ(0, vexo_ipc_get_annexb_nalu(&u, unit.data(), static_cast<int>(unit.size())));
  uint8_t buf[1400];
  int len = 0;
  // A middle piece is always a full 1250 bytes, and 1250 + 1250 runs past the 1999 payload bytes
  // of this unit.
  EXPECT_EQ(-1, vexo_ipc_pack_h264_rtp_pack(&u, 1250, 2, buf, &len, 1400, 0, 0, 0));
  EXPECT_EQ(-1, vexo_ipc_pack_h264_rtp_pack(&u, 2000, 3, buf, &len, 1400, 0, 0, 0));
  // Position 1999 is exactly the end, so a last piece there is accepted with no payload and only
  // the 14 header bytes.
  EXPECT_EQ(0, vexo_ipc_pack_h264_rtp_pack(&u, 1999, 3, buf, &len, 1400, 0, 0, 0));
  EXPECT_EQ(14, len);
  // Five plus 1250 would fit, but a first piece has to start at position 0.
  EXPECT_EQ(-1, vexo_ipc_pack_h264_rtp_pack(&u, 5, 1, buf, &len, 1400, 0, 0, 0));
  EXPECT_EQ(-1, vexo_ipc_pack_h264_rtp_pack(&u, 0, 0, buf, &len, 1400, 0, 0, 0));  // too big
  EXPECT_EQ(-1, vexo_ipc_pack_h264_rtp_pack(&u, 0, 1, buf, &len, 1400, 0, 0, 20));
  // An unknown piece code is not refused; it succeeds and produces nothing.
  EXPECT_EQ(0, vexo_ipc_pack_h264_rtp_pack(&u, 0, 7, buf, &len, 1400, 0, 0, 0));
  EXPECT_EQ(0, len);
  ANNEXB_NALU_S tiny = u;
  // A unit of one byte has no payload behind its header, and both packers refuse it.
  tiny.len = 1;
  EXPECT_EQ(-1, vexo_ipc_pack_h264_rtp_pack(&tiny, 0, 0, buf, &len, 1400, 0, 0, 0));
  tiny.len = 1;
  EXPECT_EQ(-1, vexo_ipc_pack_h265_rtp_pack(&tiny, 0, 0, buf, &len, 1400, 0, 0, 0));
}

TEST(LegacyRtp, H265FragmentHeaders) {
  auto unit = nal(3000, 0x26);
  // H.265 unit headers are two bytes long and nal() writes only the first.
  unit[5] = 0x01;
  ANNEXB_NALU_S u;
  ASSERT_EQ(0, vexo_ipc_get_annexb_nalu(&u, unit.data(), static_cast<int>(unit.size())));
  uint8_t buf[1400];
  int len = 0;
  // The two-byte header leaves 2998 payload bytes, cut into 1250, 1250 and 498, and each packet
  // adds 15 bytes. Unit type 19 comes from 0x26 >> 1, giving 0x93 for the first piece, 0x13 for
  // the middle and 0x53 for the last.
  const struct {
    int pos, piece;
    uint8_t fu;
    int len;
  } want[] = {{0, 1, 0x93, 1265}, {1250, 2, 0x13, 1265}, {2500, 3, 0x53, 15 + 498}};
  for (auto w : want) {
    ASSERT_EQ(0, vexo_ipc_pack_h265_rtp_pack(&u, w.pos, w.piece, buf, &len, 1400, 1, 0, 0));
    EXPECT_EQ(95, buf[1] & 0x7F);
    // Type 49, the H.265 fragment, shifted left by one gives 0x62; the second header byte is
    // carried over unchanged.
    EXPECT_EQ(0x62, buf[12]);
    EXPECT_EQ(0x01, buf[13]);
    EXPECT_EQ(w.fu, buf[14]);
    EXPECT_EQ(w.len, len);
  }
  // A unit of 1252 bytes still goes whole. Its start code is dropped, so the packet is 12 + 1252 =
  // 1264 bytes and the unit's own header sits at byte 12.
  auto whole = nal(1252, 0x40);
  ASSERT_EQ(0, vexo_ipc_get_annexb_nalu(&u, whole.data(), static_cast<int>(whole.size())));
  ASSERT_EQ(0, vexo_ipc_pack_h265_rtp_pack(&u, 0, 0, buf, &len, 1400, 1, 0, 0));
  EXPECT_EQ(1264, len);
  EXPECT_EQ(0x40, buf[12]);
}

TEST(LegacyRtp, LastTimestampIsKeptPerClient) {
  auto unit = nal(3000, 0x65);
  ANNEXB_NALU_S u;
  ASSERT_EQ(0, vexo_ipc_get_annexb_nalu(&u, unit.data(), static_cast<int>(unit.size())));
  uint8_t buf[1400];
  int len = 0;
  // First pieces for clients 1 and 2 are interleaved, and the later pieces pass time 0. Each must
  // come out with its own client's first time, which a single shared value would get wrong.
  ASSERT_EQ(0, vexo_ipc_pack_h264_rtp_pack(&u, 0, 1, buf, &len, 1400, 1000, 0, 1));
  ASSERT_EQ(0, vexo_ipc_pack_h264_rtp_pack(&u, 0, 1, buf, &len, 1400, 5000, 0, 2));
  ASSERT_EQ(0, vexo_ipc_pack_h264_rtp_pack(&u, 1250, 2, buf, &len, 1400, 0, 0, 1));
  EXPECT_EQ(1000u, be32(buf + 4));
  ASSERT_EQ(0, vexo_ipc_pack_h264_rtp_pack(&u, 2500, 3, buf, &len, 1400, 0, 0, 2));
  EXPECT_EQ(5000u, be32(buf + 4));
}

TEST(LegacyRtp, NalOffsetFindsTheUnitAndItsLength) {
  const uint8_t sps_pps[] = {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 0, 0, 0, 1, 0x68, 5, 6, 7, 8};
  int n = 0;
  EXPECT_EQ(0, vexo_ipc_get_nal_offset(sps_pps, sizeof sps_pps, &n));
  // The length includes the start code: 4 + 5 = 9, so adding it to the offset lands on the next
  // unit.
  EXPECT_EQ(9, n);
  EXPECT_EQ(0, vexo_ipc_get_nal_offset(sps_pps + 9, sizeof sps_pps - 9, &n));
  EXPECT_EQ(9, n);
  const uint8_t lead[] = {9, 9, 0, 0, 1, 0x41, 1, 2, 3};
  // Two stray bytes are skipped and a three-byte start code is accepted. The last unit runs to the
  // end of the buffer, here 3 + 4 = 7.
  EXPECT_EQ(2, vexo_ipc_get_nal_offset(lead, sizeof lead, &n));
  EXPECT_EQ(7, n);
  const uint8_t none[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(-1, vexo_ipc_get_nal_offset(none, sizeof none, &n));
  EXPECT_EQ(-1, vexo_ipc_get_nal_offset(lead, 3, &n));
  ANNEXB_NALU_S u;
  uint8_t bare[] = {0, 0, 0, 1};
  // A start code with nothing behind it is not a unit.
  EXPECT_EQ(-1, vexo_ipc_get_annexb_nalu(&u, bare, 4));
}

// --- replay into ffmpeg ---

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  // The exit status is dropped, so a command that fails shows up only through its output or the
  // file it should have written.
  pclose(p);
  return out;
}

// The checksum column of ffmpeg's framemd5 output, one per decoded frame.
std::vector<std::string> frame_md5s(const std::string& file) {
  std::istringstream in(run("ffmpeg -v error -i " + file + " -f framemd5 - 2>/dev/null"));
  std::vector<std::string> md5s;
  for (std::string line; std::getline(in, line);) {
    // Lines starting with # are the format's own header, not frames.
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.rfind(',') + 1));
  }
  return md5s;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that does not exist gives an empty vector, which the replay relies on while it polls
  // for output.
  return {std::istreambuf_iterator<char>(f), {}};
}

// Whether something listens on the UDP port (ffmpeg opens it a while after it starts).
bool udp_bound(int port, int ms) {
  char want[16];
  // The kernel lists ports in upper-case hex, so 5004 is looked for as ":138C ". The bound of 30
  // below keeps the match within the address columns at the start of a line.
  snprintf(want, sizeof want, ":%04X ", port);
  for (int waited = 0; waited < ms; waited += 50) {
    std::ifstream f("/proc/net/udp");
    for (std::string line; std::getline(f, line);)
      if (line.find(want) != std::string::npos && line.find(want) < 30) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Cuts an Annex-B stream into units and packs each the way the transfer sender does.
std::vector<std::vector<uint8_t>> packetize(std::vector<uint8_t>& es) {
  std::vector<std::vector<uint8_t>> pkts;
  int off = 0;
  uint32_t ts = 0;
  while (off < static_cast<int>(es.size())) {
    int n = 0;
    const int at = vexo_ipc_get_nal_offset(es.data() + off, static_cast<int>(es.size()) - off, &n);
    if (at < 0) break;
    ANNEXB_NALU_S u;
    if (vexo_ipc_get_annexb_nalu(&u, es.data() + off + at, n) != 0) break;
    // Only slice units advance the clock, by 90000 / 25 = 3600 ticks a frame; other units, such as
    // parameter sets, carry the time reached so far.
    if (u.nal_unit_type == 1 || u.nal_unit_type == 5) ts += 3600;
    const int L = static_cast<int>(u.len);
    // Rounds the payload up to whole pieces: L = 4000 gives (3999 + 1249) / 1250 = 4. At least two
    // are needed because the first and last marks go on separate pieces.
    const int k = L <= LEGACY_RTP_FU_SIZE ? 1 : std::max(2, (L - 1 + 1249) / 1250);
    for (int p = 0; p < k; ++p) {
      // Piece codes are 0 for a whole unit, 1 for the first fragment, 2 for a middle one and 3 for
      // the last.
      const int piece = k == 1 ? 0 : p == 0 ? 1 : p == k - 1 ? 3 : 2;
      std::vector<uint8_t> pkt(1400);
      int len = 0;
      // A packing failure discards everything, so the caller's check for an empty result catches
      // it.
      if (vexo_ipc_pack_h264_rtp_pack(&u, p * 1250, piece, pkt.data(), &len, 1400, ts, 0, 7) != 0)
        return {};
      pkt.resize(static_cast<size_t>(len));
      pkts.push_back(pkt);
    }
    off += at + n;
  }
  return pkts;
}

TEST(LegacyRtp, PackedH264ReplayedIntoFfmpegDecodesToTheSourceFrames) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a real-peer check of one thread: runs in the AddressSanitizer build";
#endif
  if (!p2ptest::have_program("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = gwtest::scratch_dir("legacy_rtp");
  const std::string src = dir + "/src.h264", out = dir + "/out.h264", sdp = dir + "/v.sdp";
  // Large I frames so that units are cut into first, middle and last fragments.
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 30 -c:v libx264 "
      "-g 10 -bf 0 -qp 10 -pix_fmt yuv420p " +
      src);
  auto es = read_file(src);
  // Guards against a failed encode, which run() does not report.
  ASSERT_GT(es.size(), 10000u);
  auto pkts = packetize(es);
  ASSERT_FALSE(pkts.empty());

  int port = 0;
  // RTP by convention takes an even port and leaves the next odd one to RTCP, so ports are drawn
  // until an even one turns up.
  for (int i = 0; i < 20 && (port == 0 || port % 2); ++i) port = p2ptest::free_udp_port();
  ASSERT_EQ(0, port % 2);
  // The temporary stream closes at the end of the statement, so the description is complete on
  // disk before ffmpeg reads it. Payload type 96 matches the packer, and packetization-mode=1 is
  // what permits FU-A fragments.
  std::ofstream(sdp) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=t\nc=IN IP4 127.0.0.1\nt=0 0\n"
                     << "m=video " << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                     << "a=fmtp:96 packetization-mode=1\n";
  p2ptest::Child ff;
  ASSERT_TRUE(ff.start({"/usr/bin/ffmpeg", "-v", "error", "-y", "-protocol_whitelist",
                        "file,udp,rtp", "-buffer_size", "4000000", "-analyzeduration", "500000",
                        "-i", sdp, "-c", "copy", "-flush_packets", "1", "-f", "h264", out},
                       dir + "/ffmpeg.log"));
  ASSERT_TRUE(udp_bound(port, 20000)) << "ffmpeg did not open its port";
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (const auto& p : pkts) {
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Spreads the packets out so that a burst does not overrun the receiver's socket buffer.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  close(fd);
  // ffmpeg writes every packet at once (-flush_packets): stop it once the output stands still.
  size_t last = 0;
  // Ten polls in a row with the same non-zero size, about a second, count as finished. An empty
  // file never does, since ffmpeg may not have written yet, and 200 polls cap the wait at roughly
  // 20 seconds.
  for (int still = 0, i = 0; still < 10 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = read_file(out).size();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  ff.stop(2);
  // ffmpeg only copied the stream, without encoding again, so each decoded frame has to match its
  // source exactly.
  const auto want = frame_md5s(src);
  const auto got = frame_md5s(out);
  ASSERT_EQ(30u, want.size());
  // The receiver drops the last frame until a later packet proves it complete.
  ASSERT_GE(got.size(), want.size() - 1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(want[i], got[i]) << "frame " << i;
  // After a failure the directory stays, with the streams and ffmpeg's log for inspection.
  if (!HasFailure()) run("rm -rf " + dir);
}

}  // namespace
