// Example code that ships with the cloud glue: low-power wake-up listening, playback senders and
// file feeders for the ring buffer. Nothing in the running system calls it; it shows a product
// how the SDK's calls fit together.
#pragma once
#include <cstddef>
#include <cstdint>

#include "media/video/video_pipeline.h"

// On: reports data point 149 as 0, books the wake-up topic and listens on the MQTT socket for
// the wake-up packet. Off: stops the listener and reports 149 as 1. 0, or -1 on a failed step.
int VEXO_APP_Low_Power(int on);
// A ring-buffer frame sent to one playback client (video: codec H.264; audio: channel 9's format).
int VEXO_APP_Playback_Send_Video(int client, const PUT_FRAME_S* frame);
int VEXO_APP_Playback_Send_Audio(int client, const PUT_FRAME_S* frame);
// Stream-storage playback event hook: the end of a client's playback (second argument 0) is
// passed on to the client.
void VEXO_APP_ss_pb_event_cb(uint32_t client, int event);
// Demo feeders: "<dir>/resource/media/demo_audio.raw" in 640-byte blocks every 40 ms into
// channel 9, "./demo_video.264" frame by frame every 33.333 ms into channels 0 and 1.
int VEXO_APP_Start_Demo_Audio(void);
int VEXO_APP_Start_Demo_Video(void);
// The next frame of an H.264 byte stream from offset `from`: a frame starts at a 00 00 00 01
// start code whose NAL type is 7 (I frame, SPS first) or 1 (P frame) and ends where the next
// one starts. 0 with *start, *size and *is_i set; -1 when no frame is left or the buffer is too
// small (more than 5 bytes are needed).
int VEXO_APP_Find_Frame(const uint8_t* buf, size_t buf_size, size_t from, size_t* start,
                        size_t* size, int* is_i);
// The command-line usage text of the demo.
void VEXO_APP_Usage(const char* prog);
