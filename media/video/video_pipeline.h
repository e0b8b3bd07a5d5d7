// The video path on the SoC: input, scaler, three encoder channels, analysis scaler, and the stream
// pump.
#pragma once
#include <atomic>
#include <cstdint>

// The frame the media side hands to the application's ring-buffer bridge.
// pts and ts come from the wall clock (gettimeofday) and jump when the clock is set.
typedef struct {
  uint32_t type;  // MEDIA_FRAME_TYPE_E: 0 P frame, 1 I frame, 3 audio
  uint8_t* data;  // belongs to the encoder until the pump releases the stream
  uint32_t size;
  uint32_t spare;
  uint64_t pts;  // microseconds
  uint64_t ts;   // same as pts
} PUT_FRAME_S;

// One row of the encoder channel table.
typedef struct {
  uint32_t enable;
  uint32_t skip;
  uint32_t vpe_chn;
  uint32_t vpe_port;
  uint32_t venc_chn;
  uint32_t codec;  // 2 H.264, 3 H.265, 4 JPEG
  float mbps;
  uint32_t width;
  uint32_t height;
  uint32_t crop_x, crop_y, crop_w, crop_h;
  uint32_t reserved[4];
  uint32_t bind_type;  // 1 frame-based, 16 hardware ring
} VENC_CHN_CFG_S;

typedef struct {
  uint16_t in_width;
  uint16_t in_height;
  uint16_t rec_width;
  uint16_t rec_height;
  uint8_t fps;
  int32_t rec_type;
} VIDEO_SIZE_S;

extern const VENC_CHN_CFG_S gVencChnCfg[3];
extern VIDEO_SIZE_S gVideoSize;
extern uint8_t gVideoFmtCode[6];
extern std::atomic<uint8_t>
    gCaptureRequest;  // set by the soft-timer thread when CaptureTimer expires
extern char gCapturePath[128];

int SysInit(void);
void SysDeInit(void);
void SetVideoDynamicsInfo(int type);
int VideoInit(void);
int VideoDeInit(void);
void VideoReInit(void);
void VencRequestIdr(void);
void CapturePicture(uint16_t to_card);
uint8_t GetVideoFmtChanging(void);
uint8_t GetVideoLoss(void);
