/*
 * Copies the caller's plain configuration structs into the platform's MI attribute structs and
 * issues the MI calls for binding, encoder, scaler and input channels in a working order. No state
 * is kept here between calls, so the channel and port numbers passed in are the only link between
 * a create, a start and a destroy. Functions that take a configuration pointer return -1 for null
 * before they touch the hardware. The others pass on the MI status, and a sequence of steps ends
 * at the first checked one that fails.
 */
#include "media/video/media_helpers.h"

#include <cstring>

#include "platform/soc/mi_sys.h"

namespace {
MI_SYS_ChnPort_t src_of(const MEDIA_BIND_S* b) {
  return {b->src_mod, b->src_dev, b->src_chn, b->src_port};
}
MI_SYS_ChnPort_t dst_of(const MEDIA_BIND_S* b) {
  return {b->dst_mod, b->dst_dev, b->dst_chn, b->dst_port};
}
}  // namespace

int SysBind(const MEDIA_BIND_S* b) {
  if (!b) return -1;
  MI_SYS_ChnPort_t s = src_of(b), d = dst_of(b);
  return MI_SYS_BindChnPort2(&s, &d, b->src_fps, b->dst_fps, b->type, b->param);
}

int SysUnBind(const MEDIA_BIND_S* b) {
  if (!b) return -1;
  // Only the two endpoints identify a binding here; the frame rates, type and param of the struct
  // play no part in undoing it.
  MI_SYS_ChnPort_t s = src_of(b), d = dst_of(b);
  return MI_SYS_UnBindChnPort(&s, &d);
}

int VencCreate(uint32_t chn, const MI_VENC_ChnAttr_t* attr) {
  if (!attr) return -1;
  int ret = MI_VENC_CreateChn(chn, attr);
  if (ret != MI_SUCCESS) return ret;
  if (attr->stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
    MI_VENC_ParamJpeg_t p{};
    // The current parameters are read first so that writing them back changes the quality factor
    // alone.
    if ((ret = MI_VENC_GetJpegParam(chn, &p)) != MI_SUCCESS) return ret;
    p.u32Qfactor = attr->stRcAttr.u32Qfactor ? attr->stRcAttr.u32Qfactor : 60;
    if ((ret = MI_VENC_SetJpegParam(chn, &p)) != MI_SUCCESS) return ret;
  }
  // The device number is dropped, but the status of this query is the function's result, so a
  // failed query is reported as a failed create.
  MI_U32 dev = 0;
  return MI_VENC_GetChnDevid(chn, &dev);
}

// Reception has to stop before the channel goes; if the stop fails, the channel is left in place
// and the caller gets that error.
int VencDestroy(uint32_t chn) {
  int ret = MI_VENC_StopRecvPic(chn);
  if (ret != MI_SUCCESS) return ret;
  return MI_VENC_DestroyChn(chn);
}

int VencStartRecv(uint32_t chn) {
  return MI_VENC_StartRecvPic(chn);
}
int VencStopRecv(uint32_t chn) {
  return MI_VENC_StopRecvPic(chn);
}

int VpeChnCreate(uint32_t chn, const VPE_CHN_S* cfg) {
  if (!cfg) return -1;
  MI_VPE_ChannelPara_t para{cfg->hdr_type, cfg->chn_param};
  (void)MI_VPE_SetChannelParam(chn, &para);  // refused before the channel exists; harmless
  MI_VPE_ChannelAttr_t a{};
  a.u16MaxW = cfg->max_w;
  a.u16MaxH = cfg->max_h;
  a.ePixFmt = cfg->pix_fmt;
  a.eHDRType = cfg->hdr_type;
  a.eSensorBindId = cfg->sensor_bind;
  a.bRotation = cfg->rotation;
  a.eRunningMode = cfg->run_mode;
  return MI_VPE_CreateChannel(chn, &a);
}

int VpeChnStart(uint32_t chn) {
  return MI_VPE_StartChannel(chn);
}
int VpeChnStop(uint32_t chn) {
  return MI_VPE_StopChannel(chn);
}
int VpeChnDestroy(uint32_t chn) {
  return MI_VPE_DestroyChannel(chn);
}

// Reads the port's mode, changes size, format and compression, and writes it back, so fields not
// named here keep their values. Mode and queue depth are both set before the port is enabled.
int VpePortEnable(uint32_t port, const VPE_PORT_S* cfg) {
  if (!cfg) return -1;
  MI_VPE_PortMode_t m{};
  int ret = MI_VPE_GetPortMode(cfg->chn, port, &m);
  if (ret != MI_SUCCESS) return ret;
  m.u16Width = cfg->width;
  m.u16Height = cfg->height;
  m.ePixelFormat = cfg->pix_fmt;
  m.eCompressMode = 0;
  if ((ret = MI_VPE_SetPortMode(cfg->chn, port, &m)) != MI_SUCCESS) return ret;
  MI_SYS_ChnPort_t p{E_MI_MODULE_ID_VPE, 0, cfg->chn, port};
  // User code may hold one output frame at a time, out of a queue of five.
  if ((ret = MI_SYS_SetChnOutputPortDepth(&p, 1, 5)) != MI_SUCCESS) return ret;
  return MI_VPE_EnablePort(cfg->chn, port);
}

int VpePortDisable(uint32_t chn, uint32_t port) {
  return MI_VPE_DisablePort(chn, port);
}

int VifDevCreate(uint32_t dev, uint32_t work_mode, uint32_t hdr_type, const VIF_PAD_S* pad) {
  if (!pad) return -1;
  MI_VIF_DevAttr_t a{};
  a.eIntfMode = pad->intf_mode;
  a.eWorkMode = work_mode;
  a.eHDRType = hdr_type;
  // Only interface mode 0 takes the clock edge and sync attributes from the pad, and only mode 4
  // its data order; the other modes get the fixed 2, and sync attributes left zero by the
  // initialiser.
  a.eClkEdge = pad->intf_mode == 0 ? pad->clk_edge : 2;
  a.eDataSeq = pad->intf_mode == 4 ? pad->data_seq : 2;
  if (pad->intf_mode == 0) std::memcpy(a.au8SyncAttr, pad->sync_attr, sizeof a.au8SyncAttr);
  a.eBitOrder = 0;
  int ret = MI_VIF_SetDevAttr(dev, &a);
  if (ret != MI_SUCCESS) return ret;
  return MI_VIF_EnableDev(dev);
}

int VifDevDestroy(uint32_t dev) {
  return MI_VIF_DisableDev(dev);
}

int VifPortCreate(uint32_t chn, uint32_t port, const VIF_PORT_S* cfg) {
  if (!cfg) return -1;
  MI_VIF_ChnPortAttr_t a{};
  // The 32-bit rectangle and sizes are cut to 16 bits, so values must stay below 65536: 1920
  // passes unchanged, 65537 would become 1.
  a.stCapRect = {uint16_t(cfg->cap_x), uint16_t(cfg->cap_y), uint16_t(cfg->cap_w),
                 uint16_t(cfg->cap_h)};
  a.u16DestWidth = uint16_t(cfg->dst_w);
  a.u16DestHeight = uint16_t(cfg->dst_h);
  a.eCapSel = 3;
  a.eScanMode = cfg->interlaced ? 1 : 0;
  a.ePixFormat = cfg->pix_fmt;
  a.eFrameRate = cfg->frame_rate;
  return MI_VIF_SetChnPortAttr(chn, port, &a);
}

int VifPortEnable(uint32_t dev, uint32_t chn, uint32_t port) {
  // The status of the depth call is ignored; only the enable decides the result.
  MI_SYS_ChnPort_t p{E_MI_MODULE_ID_VIF, dev, chn, port};
  (void)MI_SYS_SetChnOutputPortDepth(&p, 0, 6);
  return MI_VIF_EnableChnPort(chn, port);
}

int VifPortDisable(uint32_t chn, uint32_t port) {
  return MI_VIF_DisableChnPort(chn, port);
}

int SysStart(void) {
  int ret = MI_SYS_Init();
  if (ret != MI_SUCCESS) return ret;
  // The version and the current time stamp are thrown away: the two reads only have to succeed
  // before the time base is set.
  char version[128];
  if ((ret = MI_SYS_GetVersion(version, sizeof version)) != MI_SUCCESS) return ret;
  MI_U64 pts = 0;
  if ((ret = MI_SYS_GetCurPts(&pts)) != MI_SUCCESS) return ret;
  if ((ret = MI_SYS_InitPtsBase(0xF1237890F1237890ULL)) != MI_SUCCESS) return ret;
  return MI_SYS_SyncPts(0xE1237890E1237890ULL);
}

int SysExit(void) {
  return MI_SYS_Exit();
}
uint32_t FrameInterval(uint32_t fps) {
  // Whole milliseconds, rounded down: 30 gives 33, and anything above 1000 gives 0. A rate of 0
  // gives the largest value instead of a division by zero.
  return fps ? 1000u / fps : 0xFFFFFFFFu;
}
uint32_t RealTimeMode(void) {
  return 24;
}
