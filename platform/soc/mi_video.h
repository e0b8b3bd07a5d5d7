// The SoC's sensor pad, video input (VIF), scaler (VPE) and second scaler (DIVP).
#pragma once
#include "platform/soc/mi_types.h"

// Declares the calls and attribute structs that set up the video path from sensor pad through
// input and scaler to the second scaler. Units, channels and ports are picked by plain integer
// ids, and settings travel in structs passed by pointer. The scalers' channels have paired
// create/destroy and start/stop calls, while the DeInitDev calls take no id and so address a whole
// unit.
MI_S32 MI_SNR_SetRes(MI_U32 pad, MI_U32 res_idx);
MI_S32 MI_SNR_Enable(MI_U32 pad);
MI_S32 MI_SNR_Disable(MI_U32 pad);
MI_S32 MI_SNR_SetOrien(MI_U32 pad, MI_BOOL mirror, MI_BOOL flip);
MI_S32 MI_SNR_DeInitDev(void);

struct MI_VIF_DevAttr_t {
  MI_U32 eIntfMode;  // 0 BT.656
  MI_U32 eWorkMode;
  MI_U32 eHDRType;
  MI_U32 eClkEdge;
  MI_U32 eDataSeq;
  MI_U32 eBitOrder;
  MI_U8 au8SyncAttr[24];
};
// The capture rectangle and the destination size are separate fields, so both need filling in.
struct MI_VIF_ChnPortAttr_t {
  MI_SYS_WindowRect_t stCapRect;
  MI_U16 u16DestWidth, u16DestHeight;
  MI_U32 eCapSel;    // field selection
  MI_U32 eScanMode;  // 0 progressive, 1 interlaced
  MI_U32 ePixFormat;
  MI_U32 eFrameRate;  // 0 full rate
};
MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr_t* attr);
MI_S32 MI_VIF_EnableDev(MI_U32 dev);
MI_S32 MI_VIF_DisableDev(MI_U32 dev);
MI_S32 MI_VIF_SetChnPortAttr(MI_U32 chn, MI_U32 port, const MI_VIF_ChnPortAttr_t* attr);
MI_S32 MI_VIF_EnableChnPort(MI_U32 chn, MI_U32 port);
MI_S32 MI_VIF_DisableChnPort(MI_U32 chn, MI_U32 port);
MI_S32 MI_VIF_DeInitDev(void);

struct MI_VPE_ChannelAttr_t {
  MI_U16 u16MaxW, u16MaxH;
  MI_U32 ePixFmt;
  MI_U32 eRunningMode;  // 24 real time
  MI_U32 eHDRType;
  MI_U32 eSensorBindId;
  MI_BOOL bRotation;
};
struct MI_VPE_ChannelPara_t {
  MI_U32 eHDRType;
  MI_U32 u32Param;
};
struct MI_VPE_PortMode_t {
  MI_U16 u16Width, u16Height;
  MI_U32 ePixelFormat;
  MI_U32 eCompressMode;
};
MI_S32 MI_VPE_SetChannelRotation(MI_U32 chn, MI_U32 rotate);
MI_S32 MI_VPE_SetChannelParam(MI_U32 chn, const MI_VPE_ChannelPara_t* para);
MI_S32 MI_VPE_CreateChannel(MI_U32 chn, const MI_VPE_ChannelAttr_t* attr);
MI_S32 MI_VPE_StartChannel(MI_U32 chn);
MI_S32 MI_VPE_StopChannel(MI_U32 chn);
MI_S32 MI_VPE_DestroyChannel(MI_U32 chn);
// Fills the caller's struct. SetPortMode takes a whole struct, so reading first lets a caller
// change the size and keep the pixel format and compression.
MI_S32 MI_VPE_GetPortMode(MI_U32 chn, MI_U32 port, MI_VPE_PortMode_t* mode);
MI_S32 MI_VPE_SetPortMode(MI_U32 chn, MI_U32 port, const MI_VPE_PortMode_t* mode);
MI_S32 MI_VPE_SetPortCrop(MI_U32 chn, MI_U32 port, const MI_SYS_WindowRect_t* crop);
MI_S32 MI_VPE_EnablePort(MI_U32 chn, MI_U32 port);
MI_S32 MI_VPE_DisablePort(MI_U32 chn, MI_U32 port);
MI_S32 MI_VPE_DeInitDev(void);

// Sizes here are 32-bit but 16-bit in the VPE structs, so copying one across can truncate: 65536
// becomes 0.
struct MI_DIVP_ChnAttr_t {
  MI_U32 u32MaxWidth, u32MaxHeight;
  MI_SYS_WindowRect_t stCropRect;
  MI_U32 eTnrLevel, eDiType, eRotateType;
  MI_BOOL bHorMirror, bVerMirror;
};
struct MI_DIVP_OutputPortAttr_t {
  MI_U32 u32Width, u32Height;
  MI_U32 ePixelFormat;
  MI_U32 eCompMode;
};
MI_S32 MI_DIVP_CreateChn(MI_U32 chn, const MI_DIVP_ChnAttr_t* attr);
// Read before SetChnAttr to move the crop without losing the rotation, mirror and maximum size.
MI_S32 MI_DIVP_GetChnAttr(MI_U32 chn, MI_DIVP_ChnAttr_t* attr);
MI_S32 MI_DIVP_SetChnAttr(MI_U32 chn, const MI_DIVP_ChnAttr_t* attr);
// Output size is set here, apart from the crop in the channel attributes.
MI_S32 MI_DIVP_SetOutputPortAttr(MI_U32 chn, const MI_DIVP_OutputPortAttr_t* attr);
MI_S32 MI_DIVP_StartChn(MI_U32 chn);
MI_S32 MI_DIVP_StopChn(MI_U32 chn);
MI_S32 MI_DIVP_DestroyChn(MI_U32 chn);
MI_S32 MI_DIVP_DeInitDev(void);
