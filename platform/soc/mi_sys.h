// The SoC system unit: start, channel binding, output-port depths and buffers, the media memory
// heap.
#pragma once
#include "platform/soc/mi_types.h"

MI_S32 MI_SYS_Init(void);
MI_S32 MI_SYS_Exit(void);
MI_S32 MI_SYS_GetVersion(char* buf, MI_U32 size);
MI_S32 MI_SYS_GetCurPts(MI_U64* pts);
MI_S32 MI_SYS_InitPtsBase(MI_U64 pts);
MI_S32 MI_SYS_SyncPts(MI_U64 pts);
MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst, MI_U32 src_fps,
                           MI_U32 dst_fps, MI_U32 bind_type, MI_U32 bind_param);
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst);
MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* port, MI_U32 user_depth,
                                    MI_U32 buf_depth);
// Takes the oldest waiting frame of an output port (does not wait); PutBuf returns it.
MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort_t* port, MI_SYS_BufInfo_t* info,
                                  MI_SYS_BUF_HANDLE* handle);
MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE handle);
MI_S32 MI_SYS_MMA_Alloc(const char* heap, MI_U32 size, MI_PHY* phys);
MI_S32 MI_SYS_MMA_Free(MI_PHY phys);
MI_S32 MI_SYS_Mmap(MI_PHY phys, MI_U32 size, void** virt, MI_BOOL cached);
MI_S32 MI_SYS_Munmap(void* virt, MI_U32 size);
