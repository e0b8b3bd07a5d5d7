// The A/V ring buffer: the last seconds of every encoded stream, one writer and many readers.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

typedef enum {
  E_VIDEO_PB_FRAME = 0,  // P frame
  E_VIDEO_I_FRAME = 1,
  E_AUDIO_FRAME = 3,
} MEDIA_FRAME_TYPE_E;

// Reader slots and who owns them.
typedef enum {
  E_USER_STREAM_STORAGE = 0,
  E_USER_CLOUD_STORAGE = 1,
  E_USER_DOORBELL = 4,
  E_USER_P2P_USER = 5,  // peer-to-peer session n uses 5 + n (n 0..4); the sixth and seventh 2, 3
  E_USER_WEBRTC_USER = 10,  // WebRTC session n uses 10 + n (n 0..4)
  E_USER_CLOUD_GW = 15,
  E_USER_NUM_MAX = 16,
} RING_BUFFER_USER_E;

enum {
  RING_BUFFER_CHANNEL_NUM = 16,
  RING_BUFFER_VIDEO_CHANNEL_MAX = 7,  // channels 0..7 are video
  RING_BUFFER_AUDIO_CHANNEL_MIN = 9,  // channels 9..15 are audio
  RING_BUFFER_MAX_KBPS = 2048,
  RING_BUFFER_MAX_SECS = 10,
};

typedef void (*REQUEST_I_FRAME_CB)(int channel);

// One stored frame, fields in the order the application reads them. Every field is an atomic
// word (read as the plain value: node->size, node->data): the writer reuses nodes while slow
// readers may still look at them, so nothing here is a plain shared variable. The payload bytes
// are not atomic: a reader that needs to know its copy is whole uses
// vexo_ipc_ring_buffer_copy_frame or vexo_ipc_ring_buffer_frame_intact.
typedef struct RING_BUFFER_NODE_S {
  std::atomic<uint32_t> index;
  std::atomic<MEDIA_FRAME_TYPE_E> type;
  std::atomic<uint8_t*> data;
  std::atomic<uint32_t> size;
  std::atomic<uint64_t> pts;
  std::atomic<uint64_t> timestamp;  // ms of the append
  std::atomic<uint32_t> seqNo;      // 0 marks an empty node
  std::atomic<uint32_t> syncSeq;    // the channel's append count taken by this append
  // Video frames: each audio channel's append count when this frame was appended, which orders
  // the audio against it without a counter shared by every writer.
  std::atomic<uint32_t> audioSeq[RING_BUFFER_CHANNEL_NUM - RING_BUFFER_AUDIO_CHANNEL_MIN];
  // Absolute pool position of the frame's first byte: pool bytes the writer had passed when it
  // placed this frame (64-bit, never wraps). Compared with the channel's write position it tells
  // whether the frame's bytes may have been overwritten since.
  std::atomic<uint64_t> absStart;
} RING_BUFFER_NODE_S;

// A reader's position in one channel.
typedef struct RING_BUFFER_USER_S {
  std::atomic<uint32_t> index;
  std::atomic<uint32_t> seqNo;
  std::atomic<uint32_t> status;  // 0 new, 1 reading, 4 anchored
} RING_BUFFER_USER_S;

// Creates channel 0..15 with fps x secs nodes and secs x bitrate x 128 pool bytes.
// 0; -1 already created; -2 bad argument (secs above 10, bitrate outside 1..2048, fps 0);
// -3 no memory. secs 0 means 10.
int vexo_ipc_ring_buffer_init(int channel, uint32_t bitrate, uint32_t fps, uint32_t max_buffer_secs,
                              REQUEST_I_FRAME_CB requestIFrameCb);

// Appends one frame as the newest node, stamped with the current time in ms.
int vexo_ipc_ring_buffer_append_data(int channel, const uint8_t* addr, uint32_t size,
                                     MEDIA_FRAME_TYPE_E type, uint64_t pts);
// 0; -1 channel not created or no pool space; -2 bad channel or frame above maxFrameSize.
int vexo_ipc_ring_buffer_append_data_with_timestamp(int channel, const uint8_t* addr, uint32_t size,
                                                    MEDIA_FRAME_TYPE_E type, uint64_t pts,
                                                    uint64_t timestamp);

// Next node for the reader slot, or NULL. A new or lagging video reader starts at the newest
// I frame (waiting a bounded time for one); a new or lagging audio reader at the newest packet.
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_video_frame(int channel, int user, int isRetry);
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_audio_frame(int channel, int user, int isRetry);
// The next node of that type with a larger seqNo (waits a bounded time); NULL on bad arguments.
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_next_target_frame(int channel, int user,
                                                               uint32_t seqNo,
                                                               MEDIA_FRAME_TYPE_E type);

// Pre-record searches: an I frame (video) or a packet (audio) n frames back, or NULL.
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_find_pre_video_by_frame(int channel, uint32_t frameNum);
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_find_pre_audio_by_frame(int channel, uint32_t frameNum);
// The same, and the slot now stands on the node found with status 1.
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_pre_video_frame(int channel, int user,
                                                             uint32_t frameNum);
RING_BUFFER_NODE_S* vexo_ipc_ring_buffer_get_pre_audio_frame(int channel, int user,
                                                             uint32_t frameNum);

// Anchors the slot n frames back (status 4); on a video channel its audio slots follow.
// 0; -1 no frame found; -2 bad argument.
int vexo_ipc_ring_buffer_anchor_user(int channel, int user, uint32_t frameNum, int keepForward);
// 0; -2 bad slot or no video anchor set.
int vexo_ipc_ring_buffer_sync_audio_channel(int user);
// Stands the slot's audio readers on the first packet appended after a video frame it was handed
// with seqNo (a reader that starts its picture there hears from the same moment on). The order of
// the appends decides, not pts: the writers stamp a frame as they hand it over.
// 0; -1 the frame was reused since; -2 bad argument.
int vexo_ipc_ring_buffer_sync_audio_to_video(int channel, int user, const RING_BUFFER_NODE_S* node,
                                             uint32_t seqNo);
void vexo_ipc_ring_buffer_anchor_user_to_node(int channel, int user, RING_BUFFER_NODE_S* node);

void vexo_ipc_ring_buffer_clean_user_state(int channel, int user);
// Also marks the newest node empty, so new readers wait for the next I frame; returns 0.
int vexo_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user);
// The slot alone becomes a new reader that starts on an I frame appended after this call (a
// viewer joining a picture that flows). No node is emptied: the other readers lose no frame.
// Returns 0.
int vexo_ipc_ring_buffer_clean_user_state_after_newest(int channel, int user);

// 1 when the reader lags, else 0 (also for bad arguments).
int vexo_ipc_ring_buffer_if_delay(int channel, int user);
int vexo_ipc_ring_buffer_get_max_buf_secs(void);    // of channel 0; -1 not created
int vexo_ipc_ring_buffer_get_max_frame_size(void);  // of channel 0; -1 not created
int vexo_ipc_ring_buffer_set_max_frame_size(int channel, uint32_t size);
int vexo_ipc_ring_buffer_get_video_num(void);  // created channels among 0..7

// Whether a node handed out with seqNo still holds that frame, bytes untouched: call it after
// using the bytes in place; 1 whole, 0 overwritten or reused since (drop what was read).
int vexo_ipc_ring_buffer_frame_intact(int channel, const RING_BUFFER_NODE_S* node, uint32_t seqNo);
// Copies the frame of a node handed out with seqNo into dst (capacity cap) and checks that the
// copy is whole. 0 and *len; -1 the frame was overwritten or reused (nothing usable in dst);
// -2 bad argument or cap too small.
int vexo_ipc_ring_buffer_copy_frame(int channel, const RING_BUFFER_NODE_S* node, uint32_t seqNo,
                                    uint8_t* dst, uint32_t cap, uint32_t* len);

}  // extern "C"
