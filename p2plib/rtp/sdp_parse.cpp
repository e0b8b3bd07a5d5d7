// Reads a remote session description line by line into the session's record.
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "p2plib/base/log.h"
#include "p2plib/rtp/sdp.h"

namespace {

// The section that attribute lines belong to; none holds before the first m= line and after an
// unknown one.
enum class Kind { none, audio, video, application };

// Runs of spaces yield no empty words. The results are views into s, so the text behind it must
// outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool starts(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so a line shorter than the prefix just compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// A whole decimal number in [min, max]; false for anything else.
bool number(std::string_view s, long long min, long long max, long long* out) {
  if (s.empty() || s.size() > 19) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Past max already: more digits only grow it (and 19 of them overflow).
    if (v > max) return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// A view has no terminator of its own, so its size has to bound the copy.
template <size_t N>
void copy_view(char (&dst)[N], std::string_view v) {
  sdp_copy(dst, v.data(), v.size());
}

// Payload numbers after the word that ends the transport profile.
std::vector<int> formats_after(std::string_view line, std::string_view marker, bool suffix) {
  std::vector<int> out;
  auto w = words(line);
  size_t i = 0;
  for (; i < w.size(); i++) {
    const bool hit = suffix ? (w[i].size() >= marker.size() &&
                               w[i].substr(w[i].size() - marker.size()) == marker)
                            : w[i] == marker;
    if (hit) break;
  }
  // The i++ steps over the marker. If it was not found, i is already past the end and the list
  // stays empty.
  for (i++; i < w.size(); i++) {
    long long v;
    if (number(w[i], 0, 65535, &v)) out.push_back(static_cast<int>(v));
  }
  return out;
}

// Carries the current section from line to line, so the lines must come in their original order.
// Codecs arrive in two stages: the m= line creates entries by number, then rtpmap and fmtp lines
// complete them.
struct Parser {
  rtc_sdp_t* sdp;
  Kind kind = Kind::none;
  bool any_candidate = false;

  // Null outside audio and video, so callers must test the pointer.
  uint32_t* first_ssrc() {
    return kind == Kind::audio   ? &sdp->audio.codec.ssrc
           : kind == Kind::video ? &sdp->video.codec.ssrc
                                 : nullptr;
  }
  uint32_t* second_ssrc() {
    return kind == Kind::audio   ? &sdp->audio.ssrc2
           : kind == Kind::video ? &sdp->video.rtx_ssrc
                                 : nullptr;
  }

  void media_line(std::string_view line) {
    if (starts(line, "m=audio")) {
      kind = Kind::audio;
      // sdp_add_rtpmap refuses numbers other than 0, so a list such as "0 8" leaves one audio
      // codec. The refusal is ignored on purpose of reading on.
      for (int pt : formats_after(line, "SAVPF", true)) sdp_add_rtpmap(sdp, nullptr, pt, 0, 0, 0);
    } else if (starts(line, "m=video")) {
      kind = Kind::video;
      for (int pt : formats_after(line, "SAVPF", true)) {
        // Name and clock stay empty until the rtpmap line with this number comes. The apt of -1
        // holds unless an fmtp line replaces it.
        sdp_video_codec_t c{};
        c.pt = pt;
        c.apt = -1;
        sdp->video.codecs.push_back(c);
      }
    } else if (starts(line, "m=application")) {
      kind = Kind::application;
      for (int f : formats_after(line, "vexo", false)) {
        sdp_app_format_t a{};
        a.fmt = f;
        sdp->app.formats.push_back(a);
      }
    } else {
      kind = Kind::none;
    }
  }

  // Splits, for example, "96 H264/90000" into number 96, name H264 and clock 90000. A third part,
  // as in "0 PCMU/8000/1", is the channel count, taken as 1 when missing. A malformed part drops
  // the whole line, leaving the codec entry unchanged.
  void rtpmap(std::string_view v) {
    if (kind == Kind::none) {
      P2P_LOGW("got invalid rtpmap, m = %c\n", 'n');
      return;
    }
    if (kind == Kind::application) return;
    auto w = words(v);
    long long pt;
    if (w.size() < 2 || !number(w[0], 0, 127, &pt)) return;
    std::string_view enc = w[1];
    const size_t s1 = enc.find('/');
    if (s1 == std::string_view::npos) return;
    std::string_view name = enc.substr(0, s1);
    std::string_view rest = enc.substr(s1 + 1);
    const size_t s2 = rest.find('/');
    long long clock, channels = 1;
    // Without a second slash s2 is npos, and substr then returns all of rest.
    if (!number(rest.substr(0, s2), 1, 10000000, &clock)) return;
    if (s2 != std::string_view::npos && !number(rest.substr(s2 + 1), 1, 255, &channels)) return;
    char nm[32];
    copy_view(nm, name);
    if (kind == Kind::audio) {
      sdp_update_audio_codec(sdp, static_cast<int>(pt), nm, static_cast<int>(clock),
                             static_cast<int>(channels));
      P2P_LOGD("update audio codec: pt = %d, codec = %s, %lld, %lld\n", static_cast<int>(pt), nm,
               clock, channels);
    } else {
      sdp_update_video_codec(sdp, static_cast<int>(pt), nm, static_cast<int>(clock));
      P2P_LOGD("update video codec: pt = %d, codec = %s, %lld\n", static_cast<int>(pt), nm, clock);
    }
  }

  void fmtp(std::string_view v) {
    auto w = words(v);
    long long pt, apt;
    // Just the apt parameter is of use here, and it must come first: "97 apt=96" ties format 97 to
    // codec 96. Other fmtp lines are passed over.
    if (w.size() < 2 || !number(w[0], 0, 127, &pt) || !starts(w[1], "apt=")) return;
    if (!number(w[1].substr(4), 0, 127, &apt)) return;
    for (auto& c : sdp->video.codecs)
      if (c.pt == pt) c.apt = static_cast<int>(apt);
  }

  void ssrc(std::string_view v) {
    auto w = words(v);
    long long s;
    if (w.empty() || !number(w[0], 0, 0xFFFFFFFFll, &s)) return;
    uint32_t* a = first_ssrc();
    uint32_t* b = second_ssrc();
    if (a && b) {
      // The first number fills the first slot and the next different one the second. Comparing
      // with *a matters because one SSRC may have several attribute lines, which must not occupy
      // both slots.
      if (*a == 0) {
        *a = static_cast<uint32_t>(s);
      } else if (*b == 0 && *a != s) {
        *b = static_cast<uint32_t>(s);
      }
    }
    if (w.size() >= 2 && starts(w[1], "cname:")) copy_view(sdp->cname, w[1].substr(6));
  }

  void line(std::string_view l) {
    if (starts(l, "m=")) return media_line(l);
    if (starts(l, "a=msid-semantic:")) {
      auto w = words(l.substr(16));
      if (w.size() >= 2 && w[0] == "WMS") copy_view(sdp->stream_id, w[1]);
    } else if (starts(l, "a=msid:")) {
      auto w = words(l.substr(7));
      // Needs the stream id from the msid-semantic line, so a track id that comes before that
      // line, or under another stream, is not taken.
      if (w.size() >= 2 && w[0] == sdp->stream_id) {
        if (kind == Kind::audio) copy_view(sdp->audio.track_id, w[1]);
        if (kind == Kind::video) copy_view(sdp->video.track_id, w[1]);
      }
    } else if (starts(l, "a=group:BUNDLE")) {
      auto w = words(l.substr(14));
      // At most three mids are taken. Their kind stays empty until the a=mid line inside each
      // section supplies it.
      for (size_t i = 0; i < w.size() && i < 3; i++) {
        char mid[65];
        copy_view(mid, w[i]);
        sdp_add_media(sdp, mid, "");
      }
    } else if (starts(l, "a=rtpmap:")) {
      rtpmap(l.substr(9));
    } else if (starts(l, "a=fmtp:")) {
      fmtp(l.substr(7));
    } else if (starts(l, "a=ssrc-group:FID")) {
      auto w = words(l.substr(16));
      long long s1, s2;
      uint32_t* a = first_ssrc();
      uint32_t* b = second_ssrc();
      if (a && b && w.size() >= 2 && number(w[0], 0, 0xFFFFFFFFll, &s1) &&
          number(w[1], 0, 0xFFFFFFFFll, &s2)) {
        *a = static_cast<uint32_t>(s1);
        *b = static_cast<uint32_t>(s2);
      }
    } else if (starts(l, "a=ssrc:")) {
      ssrc(l.substr(7));
    } else if (starts(l, "a=mid:")) {
      char mid[65];
      copy_view(mid, l.substr(6));
      sdp_set_media_kind(sdp, mid,
                         kind == Kind::audio   ? "audio"
                         : kind == Kind::video ? "video"
                                               : "vexo");
    } else if (starts(l, "a=ice-ufrag:")) {
      copy_view(sdp->ice_ufrag, l.substr(12));
    } else if (starts(l, "a=ice-pwd:")) {
      copy_view(sdp->ice_pwd, l.substr(10));
    } else if (starts(l, "a=fingerprint:")) {
      copy_view(sdp->fingerprint, l.substr(14));
    } else if (starts(l, "a=aes-key:")) {
      copy_view(sdp->aes_key, l.substr(10));
    } else if (starts(l, "a=candidate:")) {
      char text[256];
      // Keeps the prefix too, since the record stores the whole line.
      copy_view(text, l);
      sdp_add_candidate(sdp, text);
      any_candidate = true;
    }
  }
};

}  // namespace

int sdp_parse(rtc_sdp_t* sdp, const char* text) {
  // Null arguments are not treated as an error: the result is 0 and nothing is read.
  if (!sdp || !text) return 0;
  Parser p{sdp};
  std::string_view all(text);
  bool first = true;
  while (!all.empty()) {
    size_t end = all.find('\n');
    // On the last line without a newline, end is npos and substr takes all that is left.
    std::string_view l = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view{} : all.substr(end + 1);
    // Takes off the CR of a CRLF ending, which would otherwise end up in the copied fields.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // The first line is dropped without a look at its content.
    if (first) {  // "v=0"
      first = false;
      continue;
    }
    p.line(l);
  }
  // An empty entry closes the candidate list, but not when the description held no candidates.
  if (p.any_candidate) sdp_add_candidate(sdp, "");
  return 0;
}
