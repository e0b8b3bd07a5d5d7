// Pieces of the audio module shared with its tests.
#pragma once
#include <cstdint>

// ADTS sampling-frequency index to rate (indexes 0..12); 0 for others.
uint32_t AdtsSampleRate(uint8_t index);
// The 13-bit aac_frame_length of an ADTS header (7 bytes); 0 when the bytes are not an ADTS header.
uint32_t AdtsFrameLength(const uint8_t* header);
// AudioInit's set-up of the audio units, without starting the capture thread.
void AudioUnitsInit(void);
// One capture pass: a microphone frame through echo cancellation and preprocessing into the ring
// buffer. Returns 0 when a frame was handled.
int AiCaptureOnce(void);
// The capture thread's echo canceller and preprocessor, created and freed by the thread (tests: by
// hand).
void AiCaptureOpen(void);
void AiCaptureClose(void);
// The output's current mode and rate index, and whether a prompt plays.
uint8_t AudioCurrentMode(void);
uint8_t AudioCurrentRateIndex(void);
uint8_t PromptActive(void);
// The synchronous AAC decoder of the prompt player.
int AACSyncDecoderInit(const uint8_t* frame, uint32_t length);
int AACSyncDecode(const uint8_t* frame, uint32_t length, int16_t* pcm, uint32_t* bytes);
void AACSyncDecoderClose(void);
// The queue decoder nothing starts.
int AACDecodeQueueInit(void);
int AACDecodeEnqueue(const uint8_t* frame, uint16_t length);
int AACAsyncDecoderInit(const uint8_t* frame, uint32_t length);
void AACAsyncDecoderDeInit(void);
int AACAsyncDecoderState(void);
