// The SoC's audio input (microphone with the echo reference) and audio output (speaker).
#pragma once
#include "platform/soc/mi_types.h"

// Declares a C-style interface to audio capture (MI_AI calls) and playback (MI_AO calls), where
// most calls name a device and many also name a channel on it. Both directions share one attribute
// struct and one frame struct. Captured sound comes out of MI_AI_GetFrame together with an echo
// reference frame, and the same pair of structs goes back through MI_AI_ReleaseFrame. Sound to
// play goes in through MI_AO_SendFrame.
typedef MI_S32 MI_AUDIO_DEV;
typedef MI_S32 MI_AI_CHN;
typedef MI_S32 MI_AO_CHN;

struct MI_AUDIO_I2sConfig_t {
  MI_U32 eMode, eFormat;
  MI_BOOL bSyncClock;
};

// Passed to the SetPubAttr and GetPubAttr calls of both input and output, so a change of layout
// here affects capture and playback alike.
struct MI_AUDIO_Attr_t {
  MI_U32 eSamplerate;
  MI_U32 eBitwidth;  // 0: 16-bit
  MI_U32 eWorkmode;
  MI_U32 eSoundmode;  // 0: mono
  MI_U32 u32FrmNum;
  MI_U32 u32PtNumPerFrm;
  MI_U32 u32CodecChnCnt;
  MI_U32 u32ChnCnt;
  MI_AUDIO_I2sConfig_t stI2sConfig;
};

struct MI_AUDIO_Frame_t {
  MI_U32 eBitwidth;
  MI_U32 eSoundmode;
  void* apVirAddr[2];
  MI_U64 u64TimeStamp;
  MI_U32 u32Seq;
  MI_U32 u32Len;
};

struct MI_AUDIO_AecFrame_t {
  MI_AUDIO_Frame_t stRefFrame;  // what the output played during the captured frame
  MI_BOOL bValid;
};

// Read with MI_AO_GetAdecAttr and handed back with MI_AO_SetAdecAttr, so a caller can fetch the
// struct, change one field and write it back.
struct MI_AO_AdecConfig_t {
  MI_U32 eAdecType;
  MI_U32 eSamplerate;
  MI_U32 eSoundmode;
};
struct MI_AO_ChnState_t {
  MI_U32 u32ChnTotalNum, u32ChnFreeNum, u32ChnBusyNum;
};

MI_S32 MI_AI_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr);
MI_S32 MI_AI_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* attr);
MI_S32 MI_AI_Enable(MI_AUDIO_DEV dev);
MI_S32 MI_AI_Disable(MI_AUDIO_DEV dev);
MI_S32 MI_AI_EnableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn);
MI_S32 MI_AI_DisableChn(MI_AUDIO_DEV dev, MI_AI_CHN chn);
// Input volume is set per channel, whereas MI_AO_SetVolume below takes just the device.
MI_S32 MI_AI_SetVqeVolume(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_S32 volume);
MI_S32 MI_AI_DisableVqe(MI_AUDIO_DEV dev, MI_AI_CHN chn);
// Waits for the next captured frame (timeout -1: until one comes, bounded to a few seconds here).
MI_S32 MI_AI_GetFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame,
                      MI_AUDIO_AecFrame_t* aec, MI_S32 timeout_ms);
MI_S32 MI_AI_ReleaseFrame(MI_AUDIO_DEV dev, MI_AI_CHN chn, MI_AUDIO_Frame_t* frame,
                          MI_AUDIO_AecFrame_t* aec);
MI_S32 MI_AI_DeInitDev(void);

MI_S32 MI_AO_SetPubAttr(MI_AUDIO_DEV dev, const MI_AUDIO_Attr_t* attr);
MI_S32 MI_AO_GetPubAttr(MI_AUDIO_DEV dev, MI_AUDIO_Attr_t* attr);
MI_S32 MI_AO_Enable(MI_AUDIO_DEV dev);
MI_S32 MI_AO_Disable(MI_AUDIO_DEV dev);
MI_S32 MI_AO_EnableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn);
MI_S32 MI_AO_DisableChn(MI_AUDIO_DEV dev, MI_AO_CHN chn);
MI_S32 MI_AO_GetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_AdecConfig_t* cfg);
MI_S32 MI_AO_SetAdecAttr(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AO_AdecConfig_t* cfg);
MI_S32 MI_AO_DisableAdec(MI_AUDIO_DEV dev, MI_AO_CHN chn);
MI_S32 MI_AO_GetVolume(MI_AUDIO_DEV dev, MI_S32* db);
MI_S32 MI_AO_SetVolume(MI_AUDIO_DEV dev, MI_S32 db);
MI_S32 MI_AO_SetSrcGain(MI_AUDIO_DEV dev, MI_S32 gain);
// The frame struct is const here, unlike in MI_AI_GetFrame, which fills the one it is given.
MI_S32 MI_AO_SendFrame(MI_AUDIO_DEV dev, MI_AO_CHN chn, const MI_AUDIO_Frame_t* frame,
                       MI_S32 timeout_ms);
MI_S32 MI_AO_QueryChnStat(MI_AUDIO_DEV dev, MI_AO_CHN chn, MI_AO_ChnState_t* state);
MI_S32 MI_AO_ClearChnBuf(MI_AUDIO_DEV dev, MI_AO_CHN chn);
MI_S32 MI_AO_DeInitDev(void);
