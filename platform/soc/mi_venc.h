// The SoC's video encoder channels: H.264 streams and JPEG snapshots, read by descriptor, query and
// stream fetch.
#pragma once
#include "platform/soc/mi_types.h"

enum MI_VENC_ModType_e : MI_U32 {
  E_MI_VENC_MODTYPE_H264E = 2,
  E_MI_VENC_MODTYPE_H265E = 3,
  E_MI_VENC_MODTYPE_JPEGE = 4
};
enum MI_VENC_RcMode_e : MI_U32 {
  E_MI_VENC_RC_MODE_H264VBR = 2,
  E_MI_VENC_RC_MODE_H264FIXQP = 4,
  E_MI_VENC_RC_MODE_MJPEGFIXQP = 7,
  E_MI_VENC_RC_MODE_H265CBR = 8,
};

struct MI_VENC_ChnAttr_t {
  struct {
    MI_U32 eType;  // MI_VENC_ModType_e
    MI_U32 u32MaxPicWidth, u32MaxPicHeight;
    MI_U32 u32PicWidth, u32PicHeight;
    MI_U32 u32Profile;
    MI_U32 u32BufSize;
    MI_BOOL bByFrame;
    MI_U32 u32BFrameNum;
  } stVeAttr;
  struct {
    MI_U32 eRcMode;  // MI_VENC_RcMode_e
    MI_U32 u32Gop;
    MI_U32 u32SrcFrmRateNum, u32SrcFrmRateDen;
    MI_U32 u32IQp, u32PQp;  // fixed QP
    MI_U32 u32MaxBitRate;   // kbit/s, variable bit rate
    MI_U32 u32MinQp, u32MaxQp;
    MI_U32 u32BitRate;  // bit/s, constant bit rate
    MI_U32 u32FluctuateLevel;
    MI_U32 u32Qfactor;  // JPEG
  } stRcAttr;
};

struct MI_VENC_ParamJpeg_t {
  MI_U32 u32Qfactor;
};

struct MI_VENC_Pack_t {
  MI_PHY phyAddr;
  MI_U8* pu8Addr;
  MI_U32 u32Len;
  MI_U64 u64PTS;
  MI_BOOL bFrameEnd;
  MI_U32 eH264EType;  // NAL type of the access unit: 5 IDR, 1 other slice; 0 for JPEG
};

struct MI_VENC_Stream_t {
  MI_VENC_Pack_t* pstPack;
  MI_U32 u32PackCount;
  MI_U32 u32Seq;
};

struct MI_VENC_ChnStat_t {
  MI_U32 u32LeftPics;
  MI_U32 u32LeftStreamBytes;
  MI_U32 u32LeftStreamFrames;
  MI_U32 u32CurPacks;
};

struct MI_VENC_InputSourceConfig_t {
  MI_U32 eInputSrcBufferMode;  // 0 frame, 1 ring
};

MI_S32 MI_VENC_CreateChn(MI_U32 chn, const MI_VENC_ChnAttr_t* attr);
MI_S32 MI_VENC_DestroyChn(MI_U32 chn);
MI_S32 MI_VENC_GetChnDevid(MI_U32 chn, MI_U32* devid);
MI_S32 MI_VENC_SetInputSourceConfig(MI_U32 chn, const MI_VENC_InputSourceConfig_t* cfg);
MI_S32 MI_VENC_StartRecvPic(MI_U32 chn);
MI_S32 MI_VENC_StopRecvPic(MI_U32 chn);
MI_S32 MI_VENC_GetJpegParam(MI_U32 chn, MI_VENC_ParamJpeg_t* param);
MI_S32 MI_VENC_SetJpegParam(MI_U32 chn, const MI_VENC_ParamJpeg_t* param);
// A descriptor that is readable while the channel holds a finished stream; -1 for no channel.
MI_S32 MI_VENC_GetFd(MI_U32 chn);
MI_S32 MI_VENC_CloseFd(MI_U32 chn);
MI_S32 MI_VENC_Query(MI_U32 chn, MI_VENC_ChnStat_t* stat);
// Fills stream->pstPack (room for stream->u32PackCount packs) with the oldest access unit; waits up
// to timeout_ms.
MI_S32 MI_VENC_GetStream(MI_U32 chn, MI_VENC_Stream_t* stream, MI_S32 timeout_ms);
MI_S32 MI_VENC_ReleaseStream(MI_U32 chn, MI_VENC_Stream_t* stream);
MI_S32 MI_VENC_RequestIdr(MI_U32 chn, MI_BOOL instant);
MI_S32 MI_VENC_DeInitDev(void);
