// The SoC media libraries' calls as the gateway uses them: the records, ids and status codes (own
// definitions).
#pragma once
#include <cstdint>

typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef uint16_t MI_U16;
typedef uint8_t MI_U8;
typedef uint64_t MI_U64;
typedef uint64_t MI_PHY;
typedef int32_t MI_BOOL;

constexpr MI_S32 MI_SUCCESS = 0;
// Status codes of the emulated units (0xA0 module code, then the reason).
constexpr MI_S32 MI_ERR_ILLEGAL_PARAM = static_cast<MI_S32>(0xA0002002u);
constexpr MI_S32 MI_ERR_NOT_SUPPORT = static_cast<MI_S32>(0xA0002003u);
constexpr MI_S32 MI_ERR_UNEXIST = static_cast<MI_S32>(0xA0002005u);
constexpr MI_S32 MI_ERR_NOT_PERM = static_cast<MI_S32>(0xA0002009u);
constexpr MI_S32 MI_ERR_NOMEM = static_cast<MI_S32>(0xA000200Cu);
constexpr MI_S32 MI_ERR_NOBUF = static_cast<MI_S32>(0xA000200Eu);
constexpr MI_S32 MI_ERR_BUF_EMPTY = static_cast<MI_S32>(0xA000200Fu);
constexpr MI_S32 MI_ERR_BUSY = static_cast<MI_S32>(0xA0002012u);
constexpr MI_S32 MI_ERR_EXIST = static_cast<MI_S32>(0xA0002004u);

enum MI_ModuleId_e : MI_U32 {
  E_MI_MODULE_ID_VENC = 2,
  E_MI_MODULE_ID_AI = 4,
  E_MI_MODULE_ID_VIF = 6,
  E_MI_MODULE_ID_VPE = 7,
  E_MI_MODULE_ID_DIVP = 12,
};

enum MI_SYS_BindType_e : MI_U32 {
  E_MI_SYS_BIND_TYPE_FRAME_BASE = 1,
  E_MI_SYS_BIND_TYPE_REALTIME = 4,
  E_MI_SYS_BIND_TYPE_HW_RING = 16,
};

enum MI_SYS_PixelFormat_e : MI_U32 {
  E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
};

struct MI_SYS_ChnPort_t {
  MI_U32 eModId;
  MI_U32 u32DevId;
  MI_U32 u32ChnId;
  MI_U32 u32PortId;
};

struct MI_SYS_WindowRect_t {
  MI_U16 u16X, u16Y, u16Width, u16Height;
};

typedef MI_U64 MI_SYS_BUF_HANDLE;

// A frame handed out of an output port (semi-planar 4:2:0: plane 0 luma, plane 1 chroma).
struct MI_SYS_BufInfo_t {
  MI_U64 u64Pts;
  MI_U32 ePixelFormat;
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_PHY phyAddr[2];
  void* pVirAddr[2];
  MI_U32 u32Stride[2];
};
