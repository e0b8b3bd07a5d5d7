// Session descriptions: writing offers and answers, parsing remote ones, negotiating codecs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "p2plib/rtp/sdp.h"

namespace {

// The path is built on GW_SOURCE_DIR, so the test does not depend on the working directory. Binary
// mode keeps the CRLF line ends as stored. A file that cannot be opened gives an empty string
// here, and the codec counts asserted by the callers then fail.
std::string fixture(const char* name) {
  std::ifstream in(std::string(GW_SOURCE_DIR) + "/p2plib/tests/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The local description of a browser session that offers audio and video.
void browser_local(rtc_sdp_t* sdp) {
  // sdp_init comes first because the calls after it add to the description it sets up. The three
  // SSRCs differ so that a test can tell which local source an answer took over. Payload 97 is
  // tied to 96 and is written out as apt=96.
  sdp_init(sdp, "stream0", "cname0", "sha-256 AA:BB", "ufrag", "password", SDP_SETUP_ACTPASS);
  sdp_add_rtpmap(sdp, "PCMU", 0, 1111, 8000, 1);
  sdp_add_video_rtpmap(sdp, "H264", 96, 2222, 90000, "42001f");
  sdp_add_rtx(sdp, 96, 97, 3333, 90000);
}

// A failed write returns a negative number, which must not reach the size_t cast. The helper
// records the failure and returns an empty string, so searches in the caller end in npos instead
// of reading the buffer.
std::string write(const rtc_sdp_t* sdp, const char* type) {
  char buf[8192];
  const int n = sdp_to_string(sdp, type, buf, sizeof buf);
  EXPECT_GT(n, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(P2pSdp, OfferListsMediaInOrderAndRoundTrips) {
  rtc_sdp_t local;
  browser_local(&local);
  sdp_add_app_format(&local, "AES/KCP", 6001, 3);
  const uint8_t key[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(sdp_set_aes_key(&local, key, 16), 0);
  // The order of these three calls sets the order of the sections and of the BUNDLE line. The
  // application section comes first although its format was added after the audio and video
  // codecs.
  sdp_add_media(&local, "vexo0", "vexo");
  sdp_add_media(&local, "audio0", "audio");
  sdp_add_media(&local, "video0", "video");
  sdp_add_candidate(&local, "a=candidate:1 1 udp 2130706431 198.18.0.1 5000 typ host");
  const std::string text = write(&local, "offer");
  EXPECT_NE(text.find("a=group:BUNDLE vexo0 audio0 video0\r\n"), std::string::npos);
  // A missing application line gives npos, which is less than nothing, so this comparison proves
  // its presence as well as its place.
  EXPECT_LT(text.find("m=application 9 vexo 6001\r\n"),
            text.find("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"));
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=aes-key:deadbeef0102030405060708090a0b0c\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"), std::string::npos);
  EXPECT_NE(
      text.find(
          "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"),
      std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:6001 AES/KCP 3\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:actpass\r\n"), std::string::npos);

  // Null strings and a zero setup role give a blank description, so whatever is found in it after
  // parsing came from the text.
  rtc_sdp_t remote;
  sdp_init(&remote, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&remote, text.c_str());
  EXPECT_STREQ(remote.stream_id, "stream0");
  EXPECT_STREQ(remote.ice_ufrag, "ufrag");
  EXPECT_STREQ(remote.ice_pwd, "password");
  EXPECT_STREQ(remote.fingerprint, "sha-256 AA:BB");
  uint8_t back[16];
  ASSERT_EQ(sdp_get_aes_key(&remote, back, 16), 0);
  EXPECT_EQ(0, memcmp(back, key, 16));
  ASSERT_EQ(remote.media.size(), 3u);
  EXPECT_STREQ(remote.media[0].kind, "vexo");
  EXPECT_STREQ(remote.media[1].kind, "audio");
  EXPECT_STREQ(remote.media[2].kind, "video");
  // A retransmission payload is an entry of its own in the codec list: H264 first, then rtx with
  // apt pointing back to 96.
  ASSERT_EQ(remote.video.codecs.size(), 2u);
  EXPECT_STREQ(remote.video.codecs[0].name, "H264");
  EXPECT_EQ(remote.video.codecs[1].apt, 96);
  ASSERT_EQ(remote.app.formats.size(), 1u);
  EXPECT_EQ(remote.app.formats[0].fmt, 6001);
  EXPECT_TRUE(
      remote.candidates.empty());  // candidates trickle in signaling, not in the description
  // The test sets no track id itself, so the parsed one is compared with what the local
  // description holds.
  EXPECT_STREQ(remote.audio.track_id, local.audio.track_id);

  // Text that does not fit is reported as -1, not as a shortened length.
  char small[64];
  EXPECT_EQ(sdp_to_string(&local, "offer", small, sizeof small), -1);
  // 24 bytes is a real AES key size, but this description takes 16.
  uint8_t too_long[24] = {};
  EXPECT_EQ(sdp_set_aes_key(&local, too_long, 24), -1);
}

TEST(P2pSdp, AnswersAiortcOfferWithH264AndRetransmission) {
  rtc_sdp_t remote;
  sdp_init(&remote, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&remote, fixture("aiortc_offer.sdp").c_str());
  ASSERT_EQ(remote.audio.codecs.size(), 1u);  // 96 and 8 are not spoken; 0 stays
  EXPECT_STREQ(remote.audio.codecs[0].name, "PCMU");
  EXPECT_EQ(remote.audio.codec.ssrc, 497521996u);
  EXPECT_EQ(remote.video.codec.ssrc, 56500380u);
  EXPECT_EQ(remote.video.rtx_ssrc, 2214680061u);
  EXPECT_STREQ(remote.ice_ufrag, "2pc6");   // one transport per section: the last one is kept
  ASSERT_EQ(remote.candidates.size(), 5u);  // four host candidates and the end marker
  // The end marker is stored like a candidate, with empty text, after the real ones.
  EXPECT_STREQ(remote.candidates.back().text, "");

  rtc_sdp_t local;
  browser_local(&local);
  // The answer is made in place: the local description takes sections, mids and payload types from
  // the offer but keeps its own SSRCs. Video thus moves from payload 96 to 99 and retransmission
  // from 97 to 100, while 2222 and 3333 stay.
  sdp_make_answer(&local, &remote, "offer");
  ASSERT_EQ(local.media.size(), 2u);
  EXPECT_STREQ(local.media[0].mid, "0");
  EXPECT_STREQ(local.media[0].kind, "audio");
  EXPECT_EQ(local.audio.codec.pt, 0);
  EXPECT_EQ(local.audio.codec.ssrc, 1111u);
  EXPECT_EQ(local.video.codec.pt, 99);  // the first H264 of the offer
  EXPECT_EQ(local.video.codec.ssrc, 2222u);
  EXPECT_EQ(local.video.rtx_mode, SDP_RTX_ON);
  EXPECT_EQ(local.video.rtx_pt, 100);
  EXPECT_EQ(local.video.rtx_ssrc, 3333u);
  const std::string answer = write(&local, "answer");
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 99 100\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=99\r\n"), std::string::npos);
  // In a FID group the media source comes first and its retransmission source second.
  EXPECT_NE(answer.find("a=ssrc-group:FID 2222 3333\r\n"), std::string::npos);
  EXPECT_NE(answer.find("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"), std::string::npos);
}

// An offer captured once from headless Chromium (audio and video, receive only).
TEST(P2pSdp, ParsesBrowserOffer) {
  rtc_sdp_t remote;
  sdp_init(&remote, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&remote, fixture("chromium_offer.sdp").c_str());
  ASSERT_EQ(remote.audio.codecs.size(), 1u);
  EXPECT_EQ(remote.audio.codecs[0].pt, 0);
  // This counts payload entries, not distinct codecs, since retransmission entries are listed too.
  EXPECT_EQ(remote.video.codecs.size(), 34u);
  rtc_sdp_t local;
  browser_local(&local);
  sdp_make_answer(&local, &remote, "offer");
  // The local side started with 96 and 97, so 102 and 103 can come from nowhere but the offer.
  EXPECT_EQ(local.video.codec.pt, 102);
  EXPECT_EQ(local.video.rtx_pt, 103);
  EXPECT_STREQ(remote.stream_id, "");  // "WMS" alone names no stream
}

TEST(P2pSdp, UntrustedTextIsBoundedAndOnlyPcmuIsKept) {
  std::string huge(5000, 'x');
  const std::string text =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\na=ice-ufrag:" +
      huge + "\r\na=fingerprint:" + huge + "\r\na=candidate:" + huge +
      "\r\na=rtpmap:0 PCMU/99999999999999999999\r\na=ssrc:-5 cname:" + huge + "\r\n";
  rtc_sdp_t sdp;
  sdp_init(&sdp, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&sdp, text.c_str());
  // An oversized value is cut to fit, not dropped: the field is full up to its terminator.
  EXPECT_EQ(strlen(sdp.ice_ufrag), sizeof sdp.ice_ufrag - 1);
  EXPECT_EQ(strlen(sdp.fingerprint), sizeof sdp.fingerprint - 1);
  ASSERT_EQ(sdp.audio.codecs.size(), 1u);
  EXPECT_EQ(sdp.audio.codecs[0].clock_rate, 8000);  // an absurd clock rate is not taken
  // The minus sign makes the SSRC invalid, so the field keeps its zero.
  EXPECT_EQ(sdp.audio.codec.ssrc, 0u);
  EXPECT_EQ(sdp.candidates.size(), 2u);
  // The codec rule holds for local additions as well as for parsed text.
  EXPECT_EQ(sdp_add_rtpmap(&sdp, "opus", 111, 1, 48000, 2), -1);
}

// Nineteen digits fit the length check but not a 64-bit value: refused wherever a number is
// read (the sanitizer build stops on the overflow they used to cause).
TEST(P2pSdp, NineteenDigitNumbersAreRefused) {
  // The largest signed 64-bit value, 9223372036854775807, also has nineteen digits, so counting
  // digits cannot tell this one apart.
  const std::string n19 = "9792222222222222222";
  // The number stands in five places: the payload list, the rtpmap id, the clock rate, the SSRC
  // and the apt value.
  const std::string text =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF " + n19 + " 0\r\na=rtpmap:" + n19 +
      " PCMU/8000\r\na=rtpmap:0 PCMU/" + n19 + "\r\na=ssrc:" + n19 +
      " cname:c\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=" +
      n19 + "\r\n";
  rtc_sdp_t sdp;
  sdp_init(&sdp, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&sdp, text.c_str());
  // PCMU is also mapped to the huge payload type, so a count of one shows that this entry was
  // dropped and not clamped to some other number.
  ASSERT_EQ(sdp.audio.codecs.size(), 1u);
  EXPECT_EQ(sdp.audio.codecs[0].pt, 0);
  EXPECT_EQ(sdp.audio.codecs[0].clock_rate, 8000);
  EXPECT_EQ(sdp.audio.codec.ssrc, 0u);
}
