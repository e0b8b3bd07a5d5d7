// The SoC's image-analysis engine: block SAD between two pictures and colour conversion.
#pragma once
#include "platform/soc/mi_types.h"

typedef MI_S32 MI_IVE_HANDLE;

enum MI_IVE_ImageType_e : MI_U32 {
  E_MI_IVE_IMAGE_TYPE_U8C1 = 0,
  E_MI_IVE_IMAGE_TYPE_S8C1 = 1,
  E_MI_IVE_IMAGE_TYPE_YUV420SP = 2,
  E_MI_IVE_IMAGE_TYPE_YUV422SP = 3,
  E_MI_IVE_IMAGE_TYPE_U16C1 = 9,
  E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE = 10,
};

struct MI_IVE_Image_t {
  MI_U32 eType;
  MI_PHY aphyPhyAddr[3];
  MI_U8* apu8VirAddr[3];
  MI_U16 azu16Stride[3];
  MI_U16 u16Width;
  MI_U16 u16Height;
};
typedef MI_IVE_Image_t MI_IVE_SrcImage_t;
typedef MI_IVE_Image_t MI_IVE_DstImage_t;

struct MI_IVE_SadCtrl_t {
  MI_U32 eMode;     // 1: 8x8 blocks
  MI_U32 eOutCtrl;  // 0: SAD image and thresholded map
  MI_U16 u16Thr;
  MI_U8 u8MinVal;
  MI_U8 u8MaxVal;
};

struct MI_IVE_CscCtrl_t {
  MI_U32 eMode;  // 0: BT.601 video range to RGB
};

MI_S32 MI_IVE_Create(MI_IVE_HANDLE h);
MI_S32 MI_IVE_Destroy(MI_IVE_HANDLE h);
// Per 8x8 block: SAD into dst_sad (16-bit), and into dst_thr max_val when SAD >= threshold, else
// min_val.
MI_S32 MI_IVE_Sad(MI_IVE_HANDLE h, const MI_IVE_SrcImage_t* src1, const MI_IVE_SrcImage_t* src2,
                  MI_IVE_DstImage_t* dst_sad, MI_IVE_DstImage_t* dst_thr,
                  const MI_IVE_SadCtrl_t* ctrl, MI_BOOL instant);
MI_S32 MI_IVE_Csc(MI_IVE_HANDLE h, const MI_IVE_SrcImage_t* src, MI_IVE_DstImage_t* dst,
                  const MI_IVE_CscCtrl_t* ctrl, MI_BOOL instant);
