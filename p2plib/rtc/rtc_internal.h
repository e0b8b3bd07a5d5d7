// Records shared by the RTC library's modules: the context, sessions, channels and their internal
// steps.
#pragma once
#include <cJSON.h>
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/timing.h>
#include <mbedtls/x509_crt.h>
#include <pthread.h>
#include <srtp2/srtp.h>
#include <uv.h>

#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "p2plib/base/clock.h"
#include "p2plib/base/dtls_identity.h"
#include "p2plib/base/msg_queue.h"
#include "p2plib/ice/ice_session.h"
#include "p2plib/kcp/ikcp.h"
#include "p2plib/mem/pkt_buf.h"
#include "p2plib/relay/relay_tp.h"
#include "p2plib/rtc/rtc_api.h"
#include "p2plib/rtc/rtc_relay_frame.h"
#include "p2plib/rtp/frame_list.h"
#include "p2plib/rtp/rtp.h"
#include "p2plib/rtp/sdp.h"

enum { RTC_TOPIC_SIGNALING = 0, RTC_TOPIC_CONTROL = 1, RTC_TOPIC_UPLOAD = 2, RTC_TOPIC_CERT = 4 };
enum { RTC_PATH_MQTT = 1, RTC_PATH_LAN = 2, RTC_PATH_HTTP = 3, RTC_PATH_RELAY = 4 };
enum {
  RTC_P2P_CONNECT = 0,
  RTC_DTLS_SRTP_KEY_NEGO = 1,
  RTC_STREAM = 2,
  RTC_FAILED = 3,
  RTC_STATE_INVALID = 1000
};
enum { RTC_RESULT_DONE = 0, RTC_RESULT_FAILED = 1, RTC_RESULT_PENDING = 2 };

// Close reasons told to the peer and written to the connection log.
enum {
  RTC_CLOSE_NONE = 0,
  RTC_CLOSE_DTLS = 2,
  RTC_CLOSE_CONNECT_BREAK = 3,
  RTC_CLOSE_LOCAL = 4,
  RTC_CLOSE_REMOTE = 5,
  RTC_CLOSE_KEEPALIVE = 6,
  RTC_CLOSE_AUTH = 7,
  RTC_CLOSE_FINGERPRINT = 9,
  RTC_CLOSE_CONNECT = 10,
  RTC_CLOSE_RESET = 11,
  RTC_CLOSE_TABLE_FULL = 12,
};

constexpr uint32_t RTC_EXTRA_CONV = 0x010000F3;
constexpr int RTC_TOKEN_MAX = 2047;
constexpr int RTC_PIECE_MAX = 1300;
constexpr int RTC_MAC_LEN = 20;
constexpr int RTC_IV_LEN = 16;
constexpr int RTC_QUEUE_LIMIT = 102400;  // outgoing signaling and uploads queue only below this
constexpr int RTC_MEDIA_QUEUE_LIMIT = 51199;  // DTLS, RTP and RTCP receive queues
constexpr int RTC_INCOMING_CONNECT_MS = 15000;
constexpr int RTC_DTLS_LIMIT_MS = 15000;
constexpr int RTC_RETRANSMIT_START_MS = 1500;
constexpr int RTC_REPORT_MS = 5000;
constexpr int RTC_STATE_TICK_MS = 5;

struct rtc_ctx_t;
struct rtc_session_t;

struct rtc_listen_entry {
  int handle;    // -1 in a listen-break entry
  int result;    // 1 reached STREAM, -1 did not
  int incoming;  // 1 peer-opened session or a break, 0 from connect
  std::string session_id;
};

struct rtc_recent_entry {
  std::string session_id;
  uint64_t added;
  std::string user_str;
};

// What a new session is made from (an incoming offer or the connect command).
struct rtc_create_req_t {
  rtc_ctx_t* ctx;
  int connect_limit_ms;
  int webrtc;
  int incoming;
  char remote_id[64], session_id[64], sub_dev_id[64], moto_id[64], trace_id[256], auth[128];
  char ice_ufrag[32], ice_pwd[32];
  char aes_key[64];
  int channel_count;
  int stream_type;
  char ice_token[RTC_TOKEN_MAX + 1], udp_token[RTC_TOKEN_MAX + 1], tcp_token[RTC_TOKEN_MAX + 1];
};

// Data segments the TCP relay carried to a peer that keeps them, by sequence number modulo the
// table's size: the relay is reliable, so KCP's repeats of those stay off it.
struct rtc_tcp_carried {
  static constexpr size_t kSize = 256;
  std::array<uint32_t, kSize> sn{};
  std::bitset<kSize> set;
};

struct rtc_channel_t {
  rtc_session_t* session = nullptr;
  pkt_queue_t *sndq = nullptr, *rcvq = nullptr;
  std::mutex mu;  // serialises writers of the channel's encryption context
  std::condition_variable cv;
  ikcpcb* kcp = nullptr;
  int index = 0;
  rtc_tcp_carried tcp_carried;
  std::atomic<uint64_t> write_bytes{0}, read_bytes{0}, socket_send_bytes{0}, socket_recv_bytes{0};
  std::atomic<uint64_t> first_send{0}, first_write{0}, first_read{0}, first_read_try{0},
      first_data{0};
  // AES hook contexts: null until made, so a session that fails first destroys none.
  void *enc_hook = nullptr, *dec_hook = nullptr;
  mbedtls_aes_context enc, dec;  // built-in AES
  bool aes_ready = false;
};

// Counters of a WebRTC session's statistics report.
struct rtc_media_stats {
  std::atomic<uint64_t> write_cnt{0}, write_bytes{0}, send_bytes{0};
  std::atomic<int64_t> first_ms{0};
  uint64_t rtp_send_cnt = 0, rtp_lost_cnt = 0, nack_success = 0, nack_not_found = 0,
           nack_time_limited = 0, nack_budget_limited = 0, nack_rtt_ms = 0, nack_rtt_total_ms = 0;
};

struct rtc_audio_in_stats {
  std::atomic<uint64_t> read_cnt{0}, recv_cnt{0}, read_bytes{0}, recv_bytes{0};
  std::atomic<int64_t> first_ms{0};
};

struct rtc_session_t {
  int handle = 0;
  int refcount = 0;
  std::mutex mu;  // the reference count
  rtc_ctx_t* ctx = nullptr;
  rtc_sdp_t remote, local;
  int state = RTC_P2P_CONNECT;
  bool entered = false;
  uint64_t state_start = 0;
  uint32_t state_limit = 0;
  p2p_timer* timer = nullptr;
  rtc_create_req_t req{};
  // P2P
  slab_t* slab = nullptr;
  std::vector<rtc_channel_t*> channels;  // channel count + 1, the extra channel last
  // WebRTC: DTLS
  misc_dtls_identity* cert = nullptr;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt crt;
  mbedtls_pk_context pk;
  mbedtls_timing_delay_context dtls_timer;
  bool dtls_setup = false, srtp_created = false;
  int cert_check = 0;  // 1 passed, -1 bad, 0 not seen
  // transports
  vexo_p2p_ice* ice = nullptr;
  relay_tp_t *udp = nullptr, *tcp = nullptr;
  int ice_status = -1, udp_status = -1, tcp_status = -1;
  std::atomic<int> ice_pref{0}, udp_pref{0}, tcp_pref{0};
  int transport_updates = 0;
  int nat4 = 0, nat6 = 0;
  int dtls_result = 0;
  std::atomic<int> closed_local{0}, closed_remote{0}, connect_break{0};
  int accepted_notified = 0;
  // signaling
  cJSON *sig_out = nullptr, *sig_in = nullptr;
  int retrans_interval = RTC_RETRANSMIT_START_MS;
  uint64_t last_retrans = 0;
  uint64_t first_mqtt = 0, first_http = 0, first_lan = 0, first_relay = 0, remote_online = 0;
  // times
  uint64_t t_created = 0, t_answer = 0, t_connected = 0, t_stream = 0, t_closed = 0;
  int close_reason = 0, close_reason_local = 0;
  // WebRTC media
  msg_queue *dtls_q = nullptr, *rtp_q = nullptr, *rtcp_q = nullptr;
  uint8_t srtp_out_key[30]{}, srtp_in_key[30]{};
  srtp_policy_t in_policy{}, out_policy[3]{};
  srtp_t srtp_in = nullptr, srtp_out = nullptr;
  rtp_session_t rtp_audio{}, rtp_video{}, rtp_rtx{};
  rtc_packet_list_t *audio_out = nullptr, *recv_list = nullptr;
  rtc_frame_list_t *video_list = nullptr, *spare_list = nullptr;
  std::mutex push_mu;  // the push side's gating and audio clock
  bool video_key_seen = false;
  bool audio_started = false;
  uint64_t audio_base = 0;
  uint64_t video_start = 0, audio_start = 0;
  rtc_media_stats video_stats, audio_stats;
  rtc_audio_in_stats audio_in;
  uint64_t last_report = 0;
  uint8_t srtp_export[60]{};
  bool srtp_exported = false;
  // P2P keys
  uint8_t key[16]{};
  mbedtls_md_context_t hmac;
  bool hmac_ready = false;
  rtc_relay_reassembly relay_rx;
};

struct rtc_ctx_t {
  uv_loop_t loop;
  vexo_p2p_rtc_opt_t opt{};
  msg_queue *incoming = nullptr, *upload = nullptr, *cert_pool = nullptr, *mqtt_out = nullptr,
            *lan_out = nullptr;
  std::atomic<int> quit{0};
  pthread_t worker{}, async{}, mqtt{}, lan{};
  bool worker_started = false, async_started = false, mqtt_started = false, lan_started = false;
  bool threaded = true;
  uv_timer_t* timer = nullptr;
  char pending_local_id[80] = {};
  std::mutex listen_mu;
  std::condition_variable listen_cv;
  std::deque<rtc_listen_entry> listen;
  std::mutex sessions_mu;
  std::list<rtc_session_t*> sessions;
  int last_handle = 0;
  std::atomic<int> session_count{0};
  std::mutex recent_mu;
  std::deque<rtc_recent_entry> recent;
  // control pipe
  std::mutex pipe_mu;
  int pipe_fd = -1;
  uv_udp_t* pipe_handle = nullptr;
  sockaddr_storage pipe_addr{};
  bool pipe_addr_set = false;
  char pipe_buf[2048] = {};
  bool pipe_recreate = false;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  misc_dtls_identity* current_cert = nullptr;
  bool srtp_up = false;
  uint8_t* incoming_buf = nullptr;
};

extern "C" rtc_ctx_t* g_ctx;

// A string member of a JSON object (names matched without regard to case); null when it is not one.
inline const char* rtc_json_text(const cJSON* o, const char* name) {
  const cJSON* v = cJSON_GetObjectItem(o, name);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}
// Copies src (empty when null) into dst, cut to cap - 1 characters.
inline void rtc_copy_text(char* dst, size_t cap, const char* src) {
  snprintf(dst, cap, "%s", src ? src : "");
}

// Context (rtc_ctx.cpp)
rtc_ctx_t* ctx_get();  // g_ctx under the init mutex
int ctx_post_control_msg(rtc_ctx_t* ctx, const std::string& json);
void ctx_worker_thread_wakeup(rtc_ctx_t* ctx);
int ctx_process_control_msg(rtc_ctx_t* ctx, cJSON* msg);
void ctx_worker_iteration(rtc_ctx_t* ctx, uv_run_mode mode);
int ctx_add_session(rtc_ctx_t* ctx, const char* session_id);
void ctx_set_session_user_string(rtc_ctx_t* ctx, const char* session_id, const char* user_str);
std::string ctx_get_session_user_string(rtc_ctx_t* ctx, const char* session_id);
void ctx_insert_session(rtc_ctx_t* ctx, rtc_session_t* s);
rtc_session_t* ctx_get_session(rtc_ctx_t* ctx, int handle);
void ctx_put_session(rtc_session_t* s);
rtc_session_t* ctx_find_session_by_id(rtc_ctx_t* ctx, const char* remote_id,
                                      const char* session_id);
void ctx_push_accepted_session(rtc_session_t* s);
// A context without threads whose worker steps the caller runs (tests drive time by hand with it).
rtc_ctx_t* ctx_create_threadless(const vexo_p2p_rtc_opt_t* opt);
void ctx_destroy_threadless(rtc_ctx_t* ctx);
void ctx_init_options(rtc_ctx_t* ctx, const vexo_p2p_rtc_opt_t* opt);
int ctx_async_step(rtc_ctx_t* ctx);
int ctx_dispatch_outgoing_signaling(rtc_ctx_t* ctx, const char* text, int path);

// Signaling (rtc_signaling.cpp)
// A signaling message as parsed or being built: one JSON object with the members "header" and
// "msg".
typedef cJSON RTC_SIGNALING_MSG;
void ctx_set_signaling(rtc_ctx_t* ctx, const char* msg, int len, const char* user_str);
void ctx_process_signaling_msg(rtc_ctx_t* ctx, RTC_SIGNALING_MSG* msg, const char* text);
int ctx_queue_outgoing_signaling(rtc_ctx_t* ctx, const char* text, int path);
void rtc_session_send_signaling(rtc_session_t* s, const char* text, int retransmission);
void rtc_session_retransmit_signaling(rtc_session_t* s);
void rtc_session_record_signaling(rtc_session_t* s, const char* dir, const char* type,
                                  const char* text);
void rtc_session_stamp_path(rtc_session_t* s, int path);
int rtc_path_number(const char* path);
RTC_SIGNALING_MSG* rtc_signaling_header(rtc_session_t* s, const char* type);
void rtc_session_send_message(rtc_session_t* s, RTC_SIGNALING_MSG* root, const char* type);
void rtc_on_local_candidate(vexo_p2p_ice* ice, int status, const char* line);
void rtc_session_read_relay_frames(rtc_session_t* s);

// Sessions (rtc_session.cpp)
rtc_session_t* ctx_create_session(rtc_ctx_t* ctx, const rtc_create_req_t* req, int* reason);
void rtc_session_free(rtc_session_t* s);
void rtc_session_run(rtc_session_t* s, bool may_free);
void rtc_session_restart_timer(rtc_session_t* s);
void rtc_session_set_reason(rtc_session_t* s, int reason);
int rtc_session_any_transport_up(const rtc_session_t* s);
void rtc_session_transport_update(rtc_session_t* s);
void rtc_key_from_text(const char* text, uint8_t key[16]);
// The P2P session key (from the offer for incoming sessions), its HMAC and every channel's AES.
int rtc_session_setup_p2p_keys(rtc_session_t* s);

// DTLS-SRTP (rtc_dtls.cpp)
int rtc_dtls_init(rtc_session_t* s);
int rtc_dtls_step(rtc_session_t* s);  // 0 pending, 1 done, -1 failed
void rtc_dtls_free(rtc_session_t* s);
int rtc_dtls_verify_cb(void* data, mbedtls_x509_crt* crt, int depth, uint32_t* flags);
int rtc_srtp_init(rtc_session_t* s);

// Channels (rtc_channel.cpp)
int rtc_channels_create(rtc_session_t* s);
void rtc_channels_free(rtc_session_t* s);
int rtc_session_chan_send(rtc_session_t* s, int index, const void* data, int len, int timeout_ms);
int rtc_session_chan_recv(rtc_session_t* s, int index, void* buf, uint32_t* len, int timeout_ms);
void rtc_session_on_data(rtc_session_t* s, const uint8_t* data, int len);
void rtc_channels_update(rtc_session_t* s);
void rtc_channels_close(rtc_session_t* s);
// Whether a data segment of the channel's block goes over the TCP relay: not when the relay has
// carried it once already while kept was true (the peer will store it). A segment sent while
// the peer could still drop it goes to the relay again when KCP repeats it.
bool rtc_tcp_carry(rtc_tcp_carried* t, uint32_t sn, bool kept);
// A KCP log line of a channel, for whoever installs it with ikcp_set_writelog (nothing does).
void rtc_kcp_log_cb(const char* text, ikcpcb* kcp, void* user);

// WebRTC media (rtc_media.cpp)
int rtc_media_create(rtc_session_t* s);
void rtc_media_free(rtc_session_t* s);
void rtc_media_close(rtc_session_t* s);
void rtc_media_work(rtc_session_t* s);
enum { RTC_SSRC_AUDIO = 0, RTC_SSRC_VIDEO = 1, RTC_SSRC_RTX = 2 };
// The SSRCs of the local formats (made at creation, never 0).
uint32_t rtc_local_ssrc(const rtc_session_t* s, int which);

// Connection log and reports (rtc_log.cpp)
void ctx_session_upload_log_connection(rtc_session_t* s);
void rtc_session_send_report(rtc_session_t* s);
int64_t rtc_rel_time(const rtc_session_t* s, uint64_t stamp);
