// Thin wrappers that create, bind, start, stop and destroy the input, scaler and encoder channels.
#pragma once
#include <cstdint>

#include "platform/soc/mi_venc.h"
#include "platform/soc/mi_video.h"

typedef struct {
  uint32_t src_mod, src_dev, src_chn, src_port;
  uint32_t dst_mod, dst_dev, dst_chn, dst_port;
  uint32_t src_fps, dst_fps;
  uint32_t type;   // MEDIA_BIND_TYPE_E
  uint32_t param;  // ring height in lines for the hardware ring
} MEDIA_BIND_S;

enum MEDIA_MOD_ID_E : uint32_t {
  MEDIA_MOD_VENC = 2,
  MEDIA_MOD_AI = 4,
  MEDIA_MOD_VIF = 6,
  MEDIA_MOD_VPE = 7,
  MEDIA_MOD_DIVP = 12,
};

enum MEDIA_BIND_TYPE_E : uint32_t {
  MEDIA_BIND_FRAME = 1,
  MEDIA_BIND_REALTIME = 4,
  MEDIA_BIND_HW_RING = 16,
};

typedef struct {
  uint16_t max_w, max_h;
  uint32_t pix_fmt;
  uint32_t run_mode;
  uint32_t hdr_type;
  uint32_t chn_param;
  uint8_t rotation;
  uint32_t sensor_bind;
  uint32_t extra;
} VPE_CHN_S;

typedef struct {
  uint32_t chn;
  uint16_t width, height;
  uint32_t pix_fmt;
} VPE_PORT_S;

typedef struct {
  uint32_t cap_x, cap_y, cap_w, cap_h;
  uint32_t dst_w, dst_h;
  uint32_t interlaced;
  uint32_t frame_rate;
  uint32_t pix_fmt;
} VIF_PORT_S;

typedef struct {
  uint32_t intf_mode;
  uint32_t clk_edge;
  uint8_t sync_attr[24];
  uint32_t data_seq;
} VIF_PAD_S;

int SysBind(const MEDIA_BIND_S* bind);
int SysUnBind(const MEDIA_BIND_S* bind);
// For a JPEG channel the quality factor is the attribute's (60 when that is 0).
int VencCreate(uint32_t chn, const MI_VENC_ChnAttr_t* attr);
int VencDestroy(uint32_t chn);
int VencStartRecv(uint32_t chn);
int VencStopRecv(uint32_t chn);
int VpeChnCreate(uint32_t chn, const VPE_CHN_S* cfg);
int VpeChnStart(uint32_t chn);
int VpeChnStop(uint32_t chn);
int VpeChnDestroy(uint32_t chn);
int VpePortEnable(uint32_t port, const VPE_PORT_S* cfg);
int VpePortDisable(uint32_t chn, uint32_t port);
int VifDevCreate(uint32_t dev, uint32_t work_mode, uint32_t hdr_type, const VIF_PAD_S* pad);
int VifDevDestroy(uint32_t dev);
int VifPortCreate(uint32_t chn, uint32_t port, const VIF_PORT_S* cfg);
int VifPortEnable(uint32_t dev, uint32_t chn, uint32_t port);
int VifPortDisable(uint32_t chn, uint32_t port);

// Helpers nothing in the gateway calls.
int SysStart(void);
int SysExit(void);
uint32_t FrameInterval(uint32_t fps);
uint32_t RealTimeMode(void);
