// The RTC library's public API: init options, sessions (P2P data channels or WebRTC media) and
// signaling.
#pragma once
#include <cstdint>

#include "p2plib/rtp/rtc_frame.h"

extern "C" {

// Errors are negative so that calls such as vexo_p2p_rtc_send can return a byte count through the
// same int.
enum {
  VEXO_P2P_RTC_OK = 0,
  VEXO_P2P_RTC_EFAIL = -1,        // not initialised, or init or a lookup failed
  VEXO_P2P_RTC_ETIMEOUT = -3,     // timed out, nothing written or read
  VEXO_P2P_RTC_EINVAL = -5,       // invalid channel number or connect token
  VEXO_P2P_RTC_ENOSESSION = -11,  // no such session, or the call does not fit its kind
  VEXO_P2P_RTC_ECLOSED = -13,     // channel or media list closed
  VEXO_P2P_RTC_EBREAK = -16,      // listening broken
};

// The channel limit sizes the per-channel arrays in the options, which rtc_channels_create indexes
// by channel number, so a session must not have more numbered channels than this.
enum { VEXO_P2P_RTC_MAX_CHANNELS = 8, VEXO_P2P_RTC_MAX_SESSIONS = 1024 };
constexpr uint32_t VEXO_P2P_RTC_VERSION = 0xf4030301;
constexpr const char* VEXO_P2P_SDK_VERSION = "vexo_p2p_sdk_v3.3.1";

// Replaces the built-in AES of the data channels. Setting on_create switches both directions over,
// so on_encrypt and on_decrypt must then be set too; on_destroy may be null.
typedef struct vexo_p2p_rtc_aes_cb {
  int (*on_create)(void** ctx, const char* mode, const char* direction, const uint8_t* key,
                   int key_bits);
  void (*on_destroy)(void* ctx);
  // Returns 0 on success. It runs under the channel's lock, so a slow hook holds up other writers
  // of that channel. The iv is a scratch copy that the hook may change.
  int (*on_encrypt)(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out);
  // Returns 0 on success; any other value, positive or negative, makes the segment count as
  // failed. The padding is left in out and removed by the caller.
  int (*on_decrypt)(void* ctx, int len, uint8_t iv[16], const uint8_t* in, uint8_t* out);
} vexo_p2p_rtc_aes_cb;

typedef struct vexo_p2p_rtc_cb {
  void (*signaling)(const char* to, const char* msg, int len);
  void (*moto_signaling)(const char* moto_id, const char* msg, int len);
  void (*lan_signaling)(const char* to, const char* msg, int len);
  void (*log)(const char* text, int len);
  int (*auth)(const char* local_id, int local_id_len, const char* auth, int auth_len);
  vexo_p2p_rtc_aes_cb aes;
} vexo_p2p_rtc_cb;

typedef struct vexo_p2p_rtc_opt_t {
  char local_id[80];
  vexo_p2p_rtc_cb cb;
  uint32_t max_channel_number;
  uint32_t max_session_number;
  // Bytes for each numbered channel. They set both the queue capacity and the KCP window, so a
  // small value also limits throughput. The extra channel has a fixed size instead.
  uint32_t max_send_buffer_size[VEXO_P2P_RTC_MAX_CHANNELS];
  uint32_t max_recv_buffer_size[VEXO_P2P_RTC_MAX_CHANNELS];
  uint32_t video_bitrate_kbps;
} vexo_p2p_rtc_opt_t;

typedef struct vexo_p2p_rtc_session_info_t {
  int32_t handle;
  int32_t webrtc;
  char audio_codec[64];
  uint32_t audio_sample_rate;
  uint32_t audio_channels;
  char video_codec[64];
  uint32_t video_clock_rate;
  char trace_id[128];
  char session_id[64];
  char sub_dev_id[64];
  int32_t stream_type;
} vexo_p2p_rtc_session_info_t;

int vexo_p2p_rtc_init(const vexo_p2p_rtc_opt_t* opt);
int vexo_p2p_rtc_deinit(void);
uint32_t vexo_p2p_rtc_get_version(void);
int vexo_p2p_rtc_get_skill(void);

int vexo_p2p_rtc_set_signaling(const char* unused, const char* msg, int len);
int vexo_p2p_rtc_set_signaling_v2(const char* unused, const char* msg, int len,
                                  const char* user_str);
int vexo_p2p_rtc_get_signaling_user_string(const char* unused, const char* signaling,
                                           int unused_len, char* buf, int size);

int vexo_p2p_rtc_listen(void);
int vexo_p2p_rtc_listen_break(void);
int vexo_p2p_rtc_connect(const char* remote_id, const char* token, int token_len,
                         const char* trace_id, int lan_mode, int timeout_ms);
int vexo_p2p_rtc_connect_break(void);
int vexo_p2p_rtc_close(int handle, int reason);
int vexo_p2p_rtc_reset_local_id(const char* local_id);
int vexo_p2p_rtc_set_remote_online(const char* remote_id);
int vexo_p2p_rtc_get_session_info(int handle, vexo_p2p_rtc_session_info_t* out);
int vexo_p2p_rtc_check_alive(int handle);

// Returns the bytes accepted, which can be fewer than len. A timeout of 0 does not wait for room,
// a negative one waits until there is room or the channel closes, and a positive one limits the
// wait without progress.
int vexo_p2p_rtc_send(int handle, uint32_t channel, const void* data, int len, int timeout_ms);
int vexo_p2p_rtc_send_ext(int handle, const void* data, int len, int timeout_ms);
// Returns 0 with the byte count in *len, which must hold the size of buf on entry. It has to be
// set again before the next call.
int vexo_p2p_rtc_recv(int handle, uint32_t channel, void* buf, uint32_t* len, int timeout_ms);
int vexo_p2p_rtc_recv_ext(int handle, void* buf, uint32_t* len, int timeout_ms);
int vexo_p2p_rtc_check_buffer(int handle, uint32_t channel, uint32_t* send_bytes,
                              uint32_t* recv_bytes);
int vexo_p2p_rtc_get_kcp_waitsnd(int handle, uint32_t channel);

int vexo_p2p_rtc_push_frame(int handle, rtc_frame_t* frame);
int vexo_p2p_rtc_recv_frame(int handle, rtc_frame_t* frame);

}  // extern "C"
