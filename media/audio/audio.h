// Microphone capture with echo cancellation, talk-back output, AAC prompts and the recorder's AAC
// encoder.
#pragma once
#include <cstdint>

// 0, or -1 when the capture thread cannot be had.
int AudioInit(void);
void AudioDeInit(void);
void SendFrameToAo(const uint8_t* data, uint32_t length);
void AudioSetVolumeMode(int mode);
void PlayRingbell(void);
void PlayUnlockSound(void);
void StopRingbell(void);
void RingDecodeStop(void);
// 0 (also while a prompt plays), or -1 when the prompt's thread cannot be had.
int RingDecodeStart(const char* path, uint8_t loop);
int AudioDecodeInit(uint8_t mode, uint8_t rate_index);
int InitAACEncoder(void);
void DeInitAACEncoder(void);
// One block of 1024 16-bit mono samples to an ADTS AAC frame (nothing in the gateway calls it).
// Bytes, or -1.
int AACEncodeFrame(const int16_t* pcm, uint8_t* out, int out_size);
