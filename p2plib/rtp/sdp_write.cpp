// Writes a session description as the offer or answer carried by the signaling messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "p2plib/rtp/sdp.h"

namespace {

constexpr const char* kRtpProfile = "UDP/TLS/RTP/SAVPF";
constexpr const char* kAppProfile = "vexo";
// Indexed by the SDP_DIR_ values, so the order must match that enum.
constexpr const char* kDirections[] = {"none", "sendonly", "recvonly", "sendrecv"};

// Appends formatted text; any line that does not fit fails the whole description.
struct Writer {
  char* buf;
  int size;
  int len = 0;
  bool failed = false;

  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (failed) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, so a value equal to the room left already
    // means the terminator pushed a character out. Advancing len after this test keeps it below
    // size.
    if (n < 0 || n >= size - len) {
      failed = true;
      return;
    }
    len += n;
  }
};

// " %d" for each number, into a fixed list; false when it does not fit.
template <size_t N>
bool number_list(char (&out)[N], const std::vector<int>& numbers) {
  size_t used = 0;
  out[0] = '\0';
  for (int v : numbers) {
    const int n = std::snprintf(out + used, N - used, " %d", v);
    if (n < 0 || static_cast<size_t>(n) >= N - used) return false;
    used += static_cast<size_t>(n);
  }
  return true;
}

const char* setup_text(int setup) {
  return setup == SDP_SETUP_ACTIVE ? "active" : setup == SDP_SETUP_PASSIVE ? "passive" : "actpass";
}

const char* direction_text(int d) {
  // The range test guards the table; an unknown direction gives an empty word.
  return d >= 0 && d <= 3 ? kDirections[d] : "";
}

// Address and port are placeholders: the writer puts out no candidate lines, and the trickle
// option tells the peer that candidates may come separately.
void ice_lines(Writer& w, const rtc_sdp_t* sdp) {
  w.add(
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 "
      "0.0.0.0\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\na=ice-options:trickle\r\n",
      sdp->ice_ufrag, sdp->ice_pwd);
}

// Prefers the negotiated codec's SSRC. Before negotiation that is 0, so an offer falls back to the
// first codec in its list, or to 0 when the list is empty.
uint32_t audio_ssrc(const rtc_sdp_t* sdp) {
  if (sdp->audio.codec.ssrc || sdp->audio.codecs.empty()) return sdp->audio.codec.ssrc;
  return sdp->audio.codecs.front().ssrc;
}

uint32_t video_ssrc(const rtc_sdp_t* sdp) {
  if (sdp->video.codec.ssrc) return sdp->video.codec.ssrc;
  // Skips retransmission entries, whose SSRC belongs in the second place of the FID group.
  for (const auto& c : sdp->video.codecs)
    if (c.apt == -1) return c.ssrc;
  return 0;
}

// An offer lists every codec of the record, an answer the negotiated one alone, so sdp_make_answer
// must run before an answer is written. False means the number list did not fit; a full output
// buffer shows in w.failed instead.
bool write_audio(Writer& w, const rtc_sdp_t* sdp, const sdp_media_t& m, bool offer) {
  std::vector<int> pts;
  if (offer) {
    for (const auto& c : sdp->audio.codecs) pts.push_back(c.pt);
  } else {
    pts.push_back(sdp->audio.codec.pt);
  }
  char list[128];
  if (!number_list(list, pts)) return false;
  w.add("m=%s 9 %s%s\r\n", "audio", kRtpProfile, list);
  ice_lines(w, sdp);
  w.add("a=fingerprint:%s\r\na=setup:%s\r\n", sdp->fingerprint, setup_text(sdp->setup));
  w.add("a=mid:%s\r\n", m.mid);
  w.add("a=%s\r\n", direction_text(sdp->audio.direction));
  w.add("a=msid:%s %s\r\n", sdp->stream_id, sdp->audio.track_id);
  w.add("a=rtcp-mux\r\n");
  if (offer) {
    for (const auto& c : sdp->audio.codecs)
      w.add("a=rtpmap:%d %s/%d\r\n", c.pt, c.name, c.clock_rate);
  } else {
    w.add("a=rtpmap:%d %s/%d\r\n", sdp->audio.codec.pt, sdp->audio.codec.name,
          sdp->audio.codec.clock_rate);
  }
  w.add("a=ssrc:%u cname:%s\r\n", audio_ssrc(sdp), sdp->cname);
  return true;
}

void video_codec_lines(Writer& w, const sdp_video_codec_t& c) {
  // A retransmission format gets no feedback lines; its fmtp line names the codec it repeats, as
  // in "a=fmtp:97 apt=96".
  if (std::strcmp(c.name, "rtx") == 0) {
    w.add("a=rtpmap:%d rtx/%d\r\na=fmtp:%d apt=%d\r\n", c.pt, c.clock_rate, c.pt, c.apt);
    return;
  }
  w.add("a=rtpmap:%d %s/%d\r\n", c.pt, c.name, c.clock_rate);
  w.add("a=rtcp-fb:%d ccm fir\r\n", c.pt);
  w.add("a=rtcp-fb:%d nack\r\n", c.pt);
  w.add("a=rtcp-fb:%d nack pli\r\n", c.pt);
  w.add("a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s\r\n", c.pt,
        c.profile_level_id);
}

bool write_video(Writer& w, const rtc_sdp_t* sdp, const sdp_media_t& m, bool offer) {
  std::vector<int> pts;
  if (offer) {
    for (const auto& c : sdp->video.codecs) pts.push_back(c.pt);
  } else {
    pts.push_back(sdp->video.codec.pt);
    // -1 means that negotiation found no retransmission format for the agreed codec.
    if (sdp->video.rtx_pt != -1) pts.push_back(sdp->video.rtx_pt);
  }
  char list[128];
  if (!number_list(list, pts)) return false;
  w.add("m=%s 9 %s%s\r\n", "video", kRtpProfile, list);
  ice_lines(w, sdp);
  w.add("a=fingerprint:%s\r\na=setup:%s\r\n", sdp->fingerprint, setup_text(sdp->setup));
  w.add("a=mid:%s\r\n", m.mid);
  w.add("a=%s\r\n", direction_text(sdp->video.direction));
  w.add("a=msid:%s %s\r\n", sdp->stream_id, sdp->video.track_id);
  w.add("a=rtcp-mux\r\n");
  if (offer) {
    for (const auto& c : sdp->video.codecs) video_codec_lines(w, c);
  } else {
    video_codec_lines(w, sdp->video.codec);
    if (sdp->video.rtx_mode == SDP_RTX_ON) {
      // Written from the negotiated fields rather than a list entry, so apt carries the agreed
      // payload number, which may differ from the one in the local list.
      w.add("a=rtpmap:%d rtx/%d\r\na=fmtp:%d apt=%d\r\n", sdp->video.rtx_pt,
            sdp->video.rtx_clock_rate, sdp->video.rtx_pt, sdp->video.codec.pt);
    }
  }
  const uint32_t ssrc = video_ssrc(sdp);
  // The mode decides here for offers as well, so an offer announces a retransmission SSRC when
  // rtx_mode was turned on beforehand. The media SSRC stands first, the order in which the parser
  // reads the group.
  if (sdp->video.rtx_mode == SDP_RTX_ON) {
    w.add("a=ssrc-group:FID %u %u\r\na=ssrc:%u cname:%s\r\na=ssrc:%u cname:%s\r\n", ssrc,
          sdp->video.rtx_ssrc, ssrc, sdp->cname, sdp->video.rtx_ssrc, sdp->cname);
  } else {
    w.add("a=ssrc:%u cname:%s\r\n", ssrc, sdp->cname);
  }
  return true;
}

// This section carries the key as hex digits where audio and video carry fingerprint and setup
// lines. After negotiation its format line reads "a=rtpmap:6001 AES/KCP 3".
bool write_app(Writer& w, const rtc_sdp_t* sdp, const sdp_media_t& m, bool offer) {
  std::vector<int> fmts;
  if (offer) {
    for (const auto& f : sdp->app.formats) fmts.push_back(f.fmt);
  } else {
    fmts.push_back(sdp->app.format.fmt);
  }
  char list[128];
  if (!number_list(list, fmts)) return false;
  w.add("m=%s 9 %s%s\r\n", "application", kAppProfile, list);
  ice_lines(w, sdp);
  w.add("a=aes-key:%s\r\n", sdp->aes_key);
  w.add("a=mid:%s\r\n", m.mid);
  if (offer) {
    for (const auto& f : sdp->app.formats) w.add("a=rtpmap:%d %s %d\r\n", f.fmt, f.name, f.count);
  } else {
    w.add("a=rtpmap:%d %s %d\r\n", sdp->app.format.fmt, sdp->app.format.name,
          sdp->app.format.count);
  }
  w.add("a=ssrc:%u cname:%s\r\n", video_ssrc(sdp), sdp->cname);
  return true;
}

}  // namespace

int sdp_to_string(const rtc_sdp_t* sdp, const char* type, char* buf, int size) {
  if (!sdp || !buf || size <= 0) return -1;
  // Anything but "answer", null included, is written as an offer.
  const bool offer = !type || std::strcmp(type, "answer") != 0;
  char bundle[64];
  size_t used = 0;
  bundle[0] = '\0';
  for (const auto& m : sdp->media) {
    // The group line must name the mids before the sections follow, so they are gathered first:
    // mids 0, 1 and 2 give " 0 1 2". More than 63 characters fail the call.
    const int n = std::snprintf(bundle + used, sizeof bundle - used, " %s", m.mid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof bundle - used) return -1;
    used += static_cast<size_t>(n);
  }
  Writer w{buf, size};
  w.add(
      "v=0\r\no=- %lu 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE%s\r\na=msid-semantic: "
      "WMS %s\r\n",
      static_cast<unsigned long>(std::time(nullptr)), bundle, sdp->stream_id);
  // Sections follow the order of the media list. An entry whose kind is none of the three writes
  // no section.
  for (const auto& m : sdp->media) {
    bool ok = true;
    if (std::strcmp(m.kind, "audio") == 0) {
      ok = write_audio(w, sdp, m, offer);
    } else if (std::strcmp(m.kind, "video") == 0) {
      ok = write_video(w, sdp, m, offer);
    } else if (std::strcmp(m.kind, "vexo") == 0) {
      ok = write_app(w, sdp, m, offer);
    }
    if (!ok) return -1;
  }
  // One test at the end is enough, because after a failed add the Writer ignores the later ones.
  // On -1 the buffer may hold part of the text.
  return w.failed ? -1 : w.len;
}
