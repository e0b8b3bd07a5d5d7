// Session descriptions of an RTC session: the local and remote record, the writer, the parser and
// codec negotiation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum { SDP_SETUP_ACTPASS = 0, SDP_SETUP_ACTIVE = 1, SDP_SETUP_PASSIVE = 2 };
enum { SDP_DIR_NONE = 0, SDP_DIR_SENDONLY = 1, SDP_DIR_RECVONLY = 2, SDP_DIR_SENDRECV = 3 };
enum { SDP_RTX_OFF = 1, SDP_RTX_ON = 2 };

struct sdp_audio_codec_t {
  char name[32];
  int pt;
  uint32_t ssrc;
  int clock_rate;
  int channels;
};

struct sdp_video_codec_t {
  char name[32];
  int pt;
  int apt;  // -1 for a media codec, the associated payload type for "rtx"
  uint32_t ssrc;
  int clock_rate;
  char profile_level_id[65];
};

struct sdp_app_format_t {
  char name[32];
  int fmt;
  int count;
};

struct sdp_media_t {
  char kind[8];  // "audio", "video", "vexo" or empty
  char mid[65];
};

struct sdp_candidate_t {
  char text[256];  // the whole "a=candidate:" line
  uint64_t added_ms;
};

struct rtc_sdp_t {
  int inited = 0;
  char stream_id[65] = {};
  char cname[65] = {};
  char aes_key[48] = {};  // lower-case hex
  char fingerprint[256] = {};
  char ice_ufrag[128] = {};
  char ice_pwd[128] = {};
  int setup = SDP_SETUP_ACTPASS;
  std::vector<sdp_candidate_t> candidates;
  std::vector<sdp_media_t> media;
  struct {
    char track_id[32] = {};
    int direction = SDP_DIR_SENDRECV;
    std::vector<sdp_audio_codec_t> codecs;
    sdp_audio_codec_t codec = {};  // negotiated; its SSRC is the media's first SSRC
    uint32_t ssrc2 = 0;
  } audio;
  struct {
    char track_id[32] = {};
    int direction = SDP_DIR_SENDONLY;
    int rtx_mode = SDP_RTX_OFF;
    std::vector<sdp_video_codec_t> codecs;
    sdp_video_codec_t codec = {};  // negotiated; its SSRC is the media's first SSRC
    int rtx_pt = -1;
    uint32_t rtx_ssrc = 0;
    int rtx_clock_rate = 0;
  } video;
  struct {
    std::vector<sdp_app_format_t> formats;
    sdp_app_format_t format = {};  // negotiated
  } app;
};

extern const sdp_audio_codec_t default_audio_rtpmaps;

int sdp_init(rtc_sdp_t* sdp, const char* stream_id, const char* cname, const char* fingerprint,
             const char* ice_ufrag, const char* ice_pwd, int setup);
int sdp_free(rtc_sdp_t* sdp);
int sdp_add_media(rtc_sdp_t* sdp, const char* mid, const char* kind);
int sdp_set_media_kind(rtc_sdp_t* sdp, const char* mid, const char* kind);
int sdp_add_rtpmap(rtc_sdp_t* sdp, const char* name, int pt, uint32_t ssrc, int clock_rate,
                   int channels);
int sdp_add_video_rtpmap(rtc_sdp_t* sdp, const char* name, int pt, uint32_t ssrc, int clock_rate,
                         const char* profile_level_id);
int sdp_add_rtx(rtc_sdp_t* sdp, int apt, int rtx_pt, uint32_t ssrc, int clock_rate);
int sdp_add_app_format(rtc_sdp_t* sdp, const char* name, int fmt, int count);
int sdp_add_candidate(rtc_sdp_t* sdp, const char* line);
int sdp_set_aes_key(rtc_sdp_t* sdp, const uint8_t* key, int len);
int sdp_get_aes_key(const rtc_sdp_t* sdp, uint8_t* key, int len);
int sdp_set_fingerprint(rtc_sdp_t* sdp, const char* text);
int sdp_update_audio_codec(rtc_sdp_t* sdp, int pt, const char* name, int clock_rate, int channels);
int sdp_update_video_codec(rtc_sdp_t* sdp, int pt, const char* name, int clock_rate);
// Length written, or -1 when the buffer is too small. type is "offer" or "answer".
int sdp_to_string(const rtc_sdp_t* sdp, const char* type, char* buf, int size);
int sdp_parse(rtc_sdp_t* sdp, const char* text);
int sdp_make_answer(rtc_sdp_t* local, rtc_sdp_t* remote, const char* remote_type);

// Bounded copy into a fixed text field: always terminated, never past the field.
template <size_t N>
inline void sdp_copy(char (&dst)[N], const char* src, size_t n = static_cast<size_t>(-1)) {
  size_t i = 0;
  if (src)
    for (; i + 1 < N && i < n && src[i]; i++) dst[i] = src[i];
  dst[i] = '\0';
}
