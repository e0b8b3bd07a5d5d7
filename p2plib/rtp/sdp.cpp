/*
 * Fills the local and remote session records and settles which codecs both sides use. The add and
 * update calls build lists of what a side offers; sdp_make_answer then compares the two records
 * and stores the outcome in the single codec and format fields beside those lists. The negotiated
 * payload numbers are the remote side's. Both records must therefore be filled before
 * sdp_make_answer runs.
 */
#include "p2plib/rtp/sdp.h"

#include <cstring>

#include "p2plib/base/clock.h"
#include "p2plib/base/misc_text.h"

// The extern declaration in sdp.h gives this const external linkage; without that include it would
// be private to this source.
const sdp_audio_codec_t default_audio_rtpmaps = {"PCMU", 0, 0, 8000, 1};

namespace {

constexpr int kAppFormat = 6001;
constexpr int kAppCount = 3;
constexpr const char* kAppName = "AES/KCP";

}  // namespace

// Assigning a fresh record first drops the lists and negotiated values of an earlier use. Null
// text becomes an empty field and overlong text is cut. ICE credentials are taken as a pair or not
// at all.
int sdp_init(rtc_sdp_t* sdp, const char* stream_id, const char* cname, const char* fingerprint,
             const char* ice_ufrag, const char* ice_pwd, int setup) {
  *sdp = rtc_sdp_t{};
  sdp->inited = 1;
  sdp_copy(sdp->stream_id, stream_id);
  sdp_copy(sdp->cname, cname);
  sdp_copy(sdp->fingerprint, fingerprint);
  if (ice_ufrag && ice_pwd) {
    sdp_copy(sdp->ice_ufrag, ice_ufrag);
    sdp_copy(sdp->ice_pwd, ice_pwd);
  }
  sdp->setup = setup;
  misc_random_string(sdp->audio.track_id, sizeof sdp->audio.track_id);
  misc_random_string(sdp->video.track_id, sizeof sdp->video.track_id);
  return 0;
}

int sdp_free(rtc_sdp_t* sdp) {
  if (!sdp->inited) return 0;
  sdp->candidates.clear();
  sdp->media.clear();
  sdp->audio.codecs.clear();
  sdp->video.codecs.clear();
  sdp->app.formats.clear();
  return 0;
}

// The order of calls matters: the writer lists the BUNDLE group and the media sections in this
// order.
int sdp_add_media(rtc_sdp_t* sdp, const char* mid, const char* kind) {
  sdp_media_t m{};
  sdp_copy(m.kind, kind);
  sdp_copy(m.mid, mid);
  sdp->media.push_back(m);
  return 0;
}

// Completes entries that the parser added from the BUNDLE line with an empty kind. A mid not in
// the list changes nothing.
int sdp_set_media_kind(rtc_sdp_t* sdp, const char* mid, const char* kind) {
  for (auto& m : sdp->media)
    if (std::strcmp(m.mid, mid) == 0) sdp_copy(m.kind, kind);
  return 0;
}

int sdp_add_rtpmap(rtc_sdp_t* sdp, const char* name, int pt, uint32_t ssrc, int clock_rate,
                   int channels) {
  if (pt != 0) return -1;  // only PCMU is spoken
  sdp_audio_codec_t c = default_audio_rtpmaps;
  // Without a name the default entry goes in as it is and the other arguments are ignored; the
  // parser relies on this for numbers on the m= line.
  if (name) {
    sdp_copy(c.name, name);
    c.pt = pt;
    c.ssrc = ssrc;
    c.clock_rate = clock_rate;
    c.channels = channels;
  }
  sdp->audio.codecs.push_back(c);
  return 0;
}

int sdp_add_video_rtpmap(rtc_sdp_t* sdp, const char* name, int pt, uint32_t ssrc, int clock_rate,
                         const char* profile_level_id) {
  sdp_video_codec_t c{};
  sdp_copy(c.name, name);
  c.pt = pt;
  // The -1 marks a media codec. Negotiation and the writer's SSRC choice pass over entries with
  // any other value.
  c.apt = -1;
  c.ssrc = ssrc;
  c.clock_rate = clock_rate;
  sdp_copy(c.profile_level_id, profile_level_id);
  sdp->video.codecs.push_back(c);
  return 0;
}

int sdp_add_rtx(rtc_sdp_t* sdp, int apt, int rtx_pt, uint32_t ssrc, int clock_rate) {
  sdp_video_codec_t c{};
  sdp_copy(c.name, "rtx");
  c.pt = rtx_pt;
  c.apt = apt;
  c.ssrc = ssrc;
  c.clock_rate = clock_rate;
  sdp->video.codecs.push_back(c);
  return 0;
}

int sdp_add_app_format(rtc_sdp_t* sdp, const char* name, int fmt, int count) {
  sdp_app_format_t f{};
  sdp_copy(f.name, name);
  f.fmt = fmt;
  f.count = count;
  sdp->app.formats.push_back(f);
  return 0;
}

int sdp_add_candidate(rtc_sdp_t* sdp, const char* line) {
  sdp_candidate_t c{};
  sdp_copy(c.text, line);
  // Compares the stored text, so lines that agree in their first 255 characters count as one. A
  // repeat keeps the time of the first arrival.
  for (const auto& have : sdp->candidates)
    if (std::strcmp(have.text, c.text) == 0) return 0;
  c.added_ms = misc_get_time_ms();
  sdp->candidates.push_back(c);
  return 0;
}

int sdp_set_aes_key(rtc_sdp_t* sdp, const uint8_t* key, int len) {
  // Two digits per byte must fit the 48-byte field with its terminator, so 23 bytes is the limit;
  // a 16-byte key takes 32 digits.
  if (len < 0 || 2 * len > 47) return -1;
  misc_bytes_to_hex(sdp->aes_key, sizeof sdp->aes_key, key, static_cast<size_t>(len), nullptr);
  for (char* c = sdp->aes_key; *c; c++)
    if (*c >= 'A' && *c <= 'F') *c = static_cast<char>(*c - 'A' + 'a');
  return 0;
}

// Digits beyond 2 * len are ignored. Too few digits or a non-hex one gives -1, and by then the
// first bytes of key may already be written.
int sdp_get_aes_key(const rtc_sdp_t* sdp, uint8_t* key, int len) {
  if (len < 0 || 2 * len > 47) return -1;
  const size_t hex_len = std::strlen(sdp->aes_key);
  for (int i = 0; i < len; i++) {
    if (static_cast<size_t>(2 * i + 1) >= hex_len) return -1;
    const int hi = misc_hex_value(sdp->aes_key[2 * i]);
    const int lo = misc_hex_value(sdp->aes_key[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

int sdp_set_fingerprint(rtc_sdp_t* sdp, const char* text) {
  sdp_copy(sdp->fingerprint, text);
  return 0;
}

int sdp_update_audio_codec(rtc_sdp_t* sdp, int pt, const char* name, int clock_rate, int channels) {
  for (auto& c : sdp->audio.codecs) {
    if (c.pt != pt) continue;
    sdp_copy(c.name, name);
    c.clock_rate = clock_rate;
    c.channels = channels;
  }
  return 0;
}

int sdp_update_video_codec(rtc_sdp_t* sdp, int pt, const char* name, int clock_rate) {
  for (auto& c : sdp->video.codecs) {
    if (c.pt != pt) continue;
    sdp_copy(c.name, name);
    c.clock_rate = clock_rate;
  }
  return 0;
}

namespace {

// The outer loop walks the local list, so the local order decides when several codecs match. With
// no match both codec fields stay as they were.
void negotiate_audio(rtc_sdp_t* local, rtc_sdp_t* remote) {
  for (const auto& lc : local->audio.codecs) {
    for (const auto& rc : remote->audio.codecs) {
      if (std::strncmp(lc.name, rc.name, 31) != 0 || lc.clock_rate != rc.clock_rate ||
          lc.channels != rc.channels)
        continue;
      local->audio.codec = lc;
      local->audio.codec.pt = rc.pt;
      // The parser keeps the SSRC from the a=ssrc line in the negotiated codec, not in the list
      // entries, so it must outlive the copy of rc.
      const uint32_t remote_ssrc = remote->audio.codec.ssrc;
      remote->audio.codec = rc;
      remote->audio.codec.ssrc = remote_ssrc;
      return;
    }
  }
}

void negotiate_video(rtc_sdp_t* local, rtc_sdp_t* remote) {
  const sdp_video_codec_t* found = nullptr;
  for (const auto& lc : local->video.codecs) {
    // Entries with an apt are retransmission formats, which are paired further down once the media
    // codec is known.
    if (lc.apt != -1) continue;
    for (const auto& rc : remote->video.codecs) {
      if (rc.apt != -1 || std::strncmp(lc.name, rc.name, 31) != 0 || lc.clock_rate != rc.clock_rate)
        continue;
      local->video.codec = lc;
      local->video.codec.pt = rc.pt;
      // Cleared on both sides, so that a retransmission number from an earlier negotiation cannot
      // remain.
      local->video.rtx_pt = -1;
      const uint32_t remote_ssrc = remote->video.codec.ssrc;
      remote->video.codec = rc;
      remote->video.codec.ssrc = remote_ssrc;
      remote->video.rtx_pt = -1;
      found = &rc;
      break;
    }
    if (found) break;
  }
  if (!found) return;
  const int negotiated_pt = remote->video.codec.pt;
  for (const auto& rc : remote->video.codecs) {
    // Retransmission is bound to its codec by apt: if 96 was agreed, an rtx entry 97 with apt 96
    // gives rtx_pt 97.
    if (std::strcmp(rc.name, "rtx") == 0 && rc.apt == negotiated_pt) {
      remote->video.rtx_mode = SDP_RTX_ON;
      remote->video.rtx_pt = rc.pt;
      if (rc.ssrc) remote->video.rtx_ssrc = rc.ssrc;  // a parsed offer gives it by its FID group
      break;
    }
  }
  for (const auto& lc : local->video.codecs) {
    if (std::strcmp(lc.name, "rtx") == 0) {
      local->video.rtx_ssrc = lc.ssrc;
      local->video.rtx_clock_rate = lc.clock_rate;
      break;
    }
  }
  local->video.rtx_pt = remote->video.rtx_pt;
  local->video.rtx_mode = remote->video.rtx_mode;
}

// Nothing is compared here: both sides get the same fixed format whatever their lists hold.
void negotiate_app(rtc_sdp_t* local, rtc_sdp_t* remote) {
  sdp_app_format_t f{};
  sdp_copy(f.name, kAppName);
  f.fmt = kAppFormat;
  f.count = kAppCount;
  local->app.format = f;
  remote->app.format = f;
}

}  // namespace

int sdp_make_answer(rtc_sdp_t* local, rtc_sdp_t* remote, const char* remote_type) {
  // The answering side takes over the offer's key and mirrors its media in the same order. When
  // the remote record is an answer, the local one already holds its own key and media. The result
  // is 0 even if no codec matched.
  if (remote_type && std::strcmp(remote_type, "offer") == 0) {
    std::memcpy(local->aes_key, remote->aes_key, sizeof local->aes_key);
    for (const auto& m : remote->media) sdp_add_media(local, m.mid, m.kind);
  }
  negotiate_audio(local, remote);
  negotiate_video(local, remote);
  negotiate_app(local, remote);
  return 0;
}
