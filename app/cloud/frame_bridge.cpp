// The bridge through which the media side puts its frames into the A/V ring buffer.
#include <cstdio>

#include "app/cloud/media_glue.h"
#include "camera/ring_buffer/ring_buffer.h"

int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame) {
  if (!frame) return -2;
  int r = vexo_ipc_ring_buffer_append_data(
      channel, frame->data, frame->size, static_cast<MEDIA_FRAME_TYPE_E>(frame->type), frame->pts);
  if (r != 0)
    std::printf("Err:Put Frame Fail.%d Channel:%d type:%u size:%u pts:%llu ts:%llu\r\n", r, channel,
                frame->type, frame->size, static_cast<unsigned long long>(frame->pts),
                static_cast<unsigned long long>(frame->ts));
  return r;
}
