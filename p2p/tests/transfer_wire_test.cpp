// The transfer protocol's records against bytes written out by hand, and the code conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "p2p/transfer/media_codes.h"
#include "p2p/transfer/transfer_wire.h"

namespace {

TEST(TransferWire, CommandHeaderIsLittleEndianBothWays) {
  const uint8_t bytes[20] = {0x78, 0x56, 0x34, 0x12, 0x07, 0, 0,    0, 1, 0,
                             0,    0,    0x0B, 0,    0x02, 0, 0x2C, 1, 0, 0};
  P2P_CMD_HEAD_S h{};
  ASSERT_EQ(0, p2p_cmd_head_decode(bytes, sizeof bytes, &h));
  EXPECT_EQ(0x12345678u, h.magic);
  EXPECT_EQ(7u, h.reqId);
  EXPECT_EQ(1u, h.resp);
  EXPECT_EQ(11, h.cmd);
  EXPECT_EQ(2, h.op);
  EXPECT_EQ(300u, h.len);
  uint8_t back[20];
  p2p_cmd_head_encode(&h, back);
  EXPECT_EQ(0, memcmp(bytes, back, 20));
  EXPECT_EQ(-1, p2p_cmd_head_decode(bytes, 19, &h));
}

TEST(TransferWire, LoginFieldsStayTerminatedWhenTheClientSendsNoNul) {
  std::vector<uint8_t> rec(104, 'a');
  rec[0] = 0x78, rec[1] = 0x56, rec[2] = 0x34, rec[3] = 0x12;
  P2P_USER_INFO_S u{};
  ASSERT_EQ(0, p2p_user_info_decode(rec.data(), rec.size(), &u));
  EXPECT_EQ(0x12345678u, u.magic);
  EXPECT_EQ(31u, strlen(u.user));
  EXPECT_EQ(63u, strlen(u.passwd));
  EXPECT_EQ(-1, p2p_user_info_decode(rec.data(), 103, &u));

  P2P_USER_INFO_S in{};
  in.magic = P2P_MAGIC;
  strcpy(in.user, "admin");
  strcpy(in.passwd, "0123456789abcdef0123456789abcdef");
  uint8_t out[104];
  p2p_user_info_encode(&in, out);
  EXPECT_EQ(0, memcmp(out + 8, "admin", 6));
  EXPECT_EQ(0, memcmp(out + 40, in.passwd, 33));
}

TEST(TransferWire, SpeakerHeaderRoundTrips) {
  const P2P_SPEAKER_HEAD_S h{P2P_MAGIC, 9, 133, 0, 1, 0, 123456, 320};
  uint8_t b[32];
  p2p_speaker_head_encode(&h, b);
  EXPECT_EQ(0x85, b[8]);
  EXPECT_EQ(0x40, b[28]);
  EXPECT_EQ(0x01, b[29]);
  P2P_SPEAKER_HEAD_S back{};
  ASSERT_EQ(0, p2p_speaker_head_decode(b, 32, &back));
  EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
  EXPECT_EQ(-1, p2p_speaker_head_decode(b, 31, &back));
}

TEST(TransferWire, MediaExtensionHeaderShortAndLongForms) {
  uint8_t b[36];
  P2P_MEDIA_EXT_HEAD_S p{5, 0x0102030405060708ull, 0, 0, 0, 0, 0, 1264};
  ASSERT_EQ(28, p2p_media_ext_head_encode(&p, b));
  const uint8_t want_p[28] = {5, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6,    5,    4, 3,
                              2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x04, 0, 0};
  EXPECT_EQ(0, memcmp(want_p, b, 28));
  P2P_MEDIA_EXT_HEAD_S i{5, 1, 8, P2P_EXT_KIND_I_FRAME, 1280, 720, 25, 100};
  ASSERT_EQ(36, p2p_media_ext_head_encode(&i, b));
  EXPECT_EQ(8, b[16]);
  EXPECT_EQ(1, b[24]);
  EXPECT_EQ(0x00, b[26]);
  EXPECT_EQ(0x05, b[27]);  // 1280
  EXPECT_EQ(0xD0, b[28]);  // 720
  EXPECT_EQ(25, b[30]);
  EXPECT_EQ(100, b[32]);
  P2P_MEDIA_EXT_HEAD_S back{};
  EXPECT_EQ(36, p2p_media_ext_head_decode(b, 36, &back));
  EXPECT_EQ(720, back.b);
  EXPECT_EQ(-1, p2p_media_ext_head_decode(b, 30, &back));
}

TEST(TransferWire, DownloadHeaderCarriesTheFrameHeadAndReqId) {
  const P2P_DOWNLOAD_HEAD_S h{{1, 1218, 1700000000123ull, 99}, 42, {7, 7, 7, 7}};
  uint8_t b[32];
  memset(b, 0xEE, sizeof b);
  p2p_download_head_encode(&h, b);
  EXPECT_EQ(1, b[0]);
  EXPECT_EQ(0xC2, b[4]);
  EXPECT_EQ(0x04, b[5]);
  EXPECT_EQ(99, b[16]);
  EXPECT_EQ(42, b[24]);
  for (int k = 28; k < 32; ++k) EXPECT_EQ(0, b[k]);
}

struct Conv {
  uint32_t (*fn)(uint32_t);
  uint32_t in, out;
};

TEST(MediaCodes, ConversionsBothWays) {
  const Conv table[] = {
      {p2p_video_codec_to_wire, 1, 17},      {p2p_video_codec_to_wire, 2, 18},
      {p2p_video_codec_to_wire, 4, 20},      {p2p_video_codec_to_wire, 0, 18},
      {p2p_video_codec_to_wire, 50, 18},     {p2p_video_codec_to_wire, 200, 18},
      {p2p_audio_codec_to_wire, 101, 129},   {p2p_audio_codec_to_wire, 105, 133},
      {p2p_audio_codec_to_wire, 109, 137},   {p2p_audio_codec_to_wire, 110, 129},
      {p2p_audio_codec_to_wire, 100, 129},   {p2p_sample_to_wire, 8000, 0},
      {p2p_sample_to_wire, 16000, 3},        {p2p_sample_to_wire, 48000, 8},
      {p2p_sample_to_wire, 44100, 0},        {p2p_databits_to_wire, 8, 0},
      {p2p_databits_to_wire, 16, 1},         {p2p_databits_to_wire, 24, 1},
      {p2p_channel_to_wire, 1, 1},           {p2p_channel_to_wire, 2, 0},
      {p2p_audio_codec_from_wire, 133, 105}, {p2p_audio_codec_from_wire, 128, 100},
      {p2p_audio_codec_from_wire, 138, 101}, {p2p_sample_from_wire, 0, 8000},
      {p2p_sample_from_wire, 8, 48000},      {p2p_sample_from_wire, 9, 0},
      {p2p_databits_from_wire, 0, 8},        {p2p_databits_from_wire, 1, 16},
      {p2p_databits_from_wire, 7, 16},       {p2p_channel_from_wire, 3, 0},
  };
  for (const auto& c : table) EXPECT_EQ(c.out, c.fn(c.in)) << "input " << c.in;
}

TEST(MediaCodes, InfoHoldsOnlyEnabledChannels) {
  IPC_AV_INFO_S av{};
  av.channel_enable[0] = av.channel_enable[9] = 1;
  av.video_codec[0] = av.video_codec[1] = 2;
  av.video_width[0] = 1280, av.video_height[0] = 720, av.video_fps[0] = 25;
  av.video_width[1] = 640;
  av.audio_codec[9] = 105, av.audio_sample[9] = 8000, av.audio_databits[9] = 16;
  P2P_MEDIA_INFO_S info;
  p2p_media_info_build(&av, &info);
  EXPECT_EQ(18u, info.video_codec[0]);
  EXPECT_EQ(1280u, info.video_width[0]);
  EXPECT_EQ(0u, info.video_codec[1]);
  EXPECT_EQ(0u, info.video_width[1]);
  EXPECT_EQ(133u, info.audio_codec);
  EXPECT_EQ(0u, info.audio_sample);
  EXPECT_EQ(1u, info.audio_databits);
}

}  // namespace

namespace {

std::vector<uint8_t> transfer_wire_request(uint16_t cmd, uint32_t payload_len,
                                           uint8_t fill = 0xAB) {
  P2P_CMD_HEAD_S h{P2P_MAGIC, 1, 0, cmd, 0, payload_len};
  std::vector<uint8_t> v(20 + payload_len, fill);
  p2p_cmd_head_encode(&h, v.data());
  return v;
}

// Feeds the stream in chunks of the given size; returns the completed requests' (cmd, oversized).
std::vector<std::pair<int, int>> collect(const std::vector<uint8_t>& stream, size_t chunk) {
  P2P_CMD_COLLECT_S c;
  p2p_cmd_collect_reset(&c);
  std::vector<std::pair<int, int>> got;
  size_t off = 0;
  while (off < stream.size()) {
    const size_t n = std::min(chunk, stream.size() - off);
    uint32_t used = 0;
    while (used < n) {
      int done = 0;
      used += p2p_cmd_collect_feed(&c, stream.data() + off + used, static_cast<uint32_t>(n - used),
                                   &done);
      if (done) {
        got.emplace_back(c.head.cmd, c.oversized);
        p2p_cmd_collect_reset(&c);
      }
    }
    off += n;
  }
  return got;
}

TEST(TransferWire, RequestsAreCollectedAcrossReadsAndOversizedPayloadsDropped) {
  std::vector<uint8_t> stream;
  for (auto r :
       {transfer_wire_request(0, 12), transfer_wire_request(5, 4), transfer_wire_request(6, 1000),
        transfer_wire_request(10, 0), transfer_wire_request(7, 236), transfer_wire_request(8, 237)})
    stream.insert(stream.end(), r.begin(), r.end());
  const std::vector<std::pair<int, int>> want = {{0, 0}, {5, 0}, {6, 1}, {10, 0}, {7, 0}, {8, 1}};
  for (size_t chunk : {1, 7, 20, 256, 5000}) EXPECT_EQ(want, collect(stream, chunk)) << chunk;
}

}  // namespace
