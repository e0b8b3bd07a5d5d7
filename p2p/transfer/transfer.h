// The transfer module's start-up record and the calls the application makes into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera/av_info/media_desc.h"
#include "camera/frame_record/frame_record.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "camera/stream_storage/ss_transfer_calls.h"

extern "C" {

typedef void (*TRANSFER_REV_CB)(void);  // never called by the module
typedef void (*TRANSFER_RECV_AUDIO_CB)(TRANSFER_AUDIO_FRAME_S* frame, int client);
typedef int (*TRANSFER_EVENT_CB)(P2P_TRANS_EVENT_E event, void* args);

enum { P2P_TRANSFER_MAX_CLIENTS = 30 };

// Start-up record of vexo_ipc_tranfser_init, in the order the application fills it
// (32-bit words on the device; natural layout here since it holds pointers).
typedef struct P2P_TRANSFER_INIT_S {
  TRANSFER_REV_CB rev_cb;                   // a slot the module never calls
  TRANSFER_RECV_AUDIO_CB on_recv_audio_cb;  // talk-back audio; required
  uint32_t speaker_codec;                   // application audio codec id (105 G.711 mu-law)
  uint32_t speaker_sample;                  // Hz (8000)
  uint32_t speaker_databits;                // 16
  uint32_t speaker_channel;                 // 0 mono
  TRANSFER_EVENT_CB on_event_cb;            // required; result ignored except for 16
  uint32_t reserved1;
  uint32_t max_client_num;  // more than 30 is cut to 30
  IPC_AV_INFO_S av_info;    // copied
  uint32_t defLiveMode;     // 0: new sessions start on the sub stream
  uint32_t reserved2;
} P2P_TRANSFER_INIT_S;

static_assert(offsetof(P2P_TRANSFER_INIT_S, av_info) % 4 == 0);

// Starts the module once (a second call: -1); waits for activation, then starts the
// peer-to-peer stack. -2 bad record; -3 no memory; -802 credentials unreadable.
int vexo_ipc_tranfser_init(P2P_TRANSFER_INIT_S* param);

// Closes every open session (the module stays started). 0; -1 not started.
int vexo_ipc_tranfser_close(void);
// Stops the module and its threads and the RTC library. 0; -1 not started.
int vexo_ipc_tranfser_quit(void);
// Mode not 0: closes every session and refuses new ones until it is set to 0 again. 0; -1.
int vexo_ipc_tranfser_secret_mode(int mode);

// The two connection words of a session in use (nothing fills them: they read 0).
typedef struct P2P_CONN_INFO_S {
  uint32_t info[2];
} P2P_CONN_INFO_S;
// 0 with *count sessions in use and a Malloc'd array (NULL for none); -2 NULL argument;
// -3 no memory. Release with vexo_ipc_free_client_conn_info.
int vexo_ipc_get_client_conn_info(int* count, P2P_CONN_INFO_S** info);
int vexo_ipc_free_client_conn_info(P2P_CONN_INFO_S* info);

// Playback sending to one client (session slot). 0 sent; -1 not started or slot free;
// -2 client out of range or no frame; -6 not streaming or playback video off.
int vexo_ipc_playback_send_video_frame(int client, TRANSFER_VIDEO_FRAME_S* frame);
int vexo_ipc_playback_send_audio_frame(int client, TRANSFER_AUDIO_FRAME_S* frame);
// Tells the client that playback has ended and clears its playback flags.
int vexo_ipc_playback_send_finish(int client);

// The playback fragment-end, download-data and download-status calls SD stream storage makes are
// declared in camera/stream_storage/ss_transfer_calls.h.
// Live media pushed by the application to every session with live video (audio) on.
int vexo_ipc_live_send_video_frame(TRANSFER_VIDEO_FRAME_S* frame);
int vexo_ipc_live_send_audio_frame(TRANSFER_AUDIO_FRAME_S* frame);

// Running sessions + live WebRTC sessions + 1 while the gateway streamer streams; -1 before
// the module is started.
int vexo_ipc_get_online_client_count(void);

}  // extern "C"

namespace gw::p2p {

// Whether an offer that comes now is answered: the module started, the RTC side up with the
// signaling hooks handing it offers, and the listener waiting for sessions.
bool transfer_listening();

// The ring-buffer reader slot of session n, for the module and for the application, which starts
// a joining viewer's own reader over: 5 + n for the first five. Slots from 10 on belong to WebRTC
// viewers and the streamer, so a sixth and a seventh session take the two that no one owns (2, 3),
// and the table holds no more sessions than that (the ring buffer has no further slot); -1 beyond.
// The gateway starts the module for 6 users: its RTC context then holds six sessions, peer-to-peer
// and WebRTC together, and refuses the offer of a seventh (close reason 12), so slot 3 stays unused
// there; only a module started for seven has a seventh session.
constexpr uint32_t kMaxReaderSessions = 7;
constexpr int p2p_reader_slot(uint32_t n) {
  if (n < 5) return E_USER_P2P_USER + static_cast<int>(n);
  return n < kMaxReaderSessions ? 2 + static_cast<int>(n - 5) : -1;
}
static_assert(p2p_reader_slot(4) == 9 && p2p_reader_slot(5) == 2 &&
              p2p_reader_slot(kMaxReaderSessions - 1) == 3 &&
              p2p_reader_slot(kMaxReaderSessions) == -1);

}  // namespace gw::p2p
