#include "media/common/media_hooks.h"

#include "base/hooks/hook_table.h"

namespace {

using H = MEDIA_HOOKS_S;
constexpr int kFilterOff = 2;

constexpr auto kSlots = HOOK_SLOTS(H, VEXO_APP_Put_Frame, CheckHumanFilter, FreeSize,
                                   SaveImageToSDCard, GetPlaybackStatus);

// As if the layer above were absent.
const H kUnset = {
    HOOK_UNSET(VEXO_APP_Put_Frame, -1),        // the frame is dropped
    HOOK_UNSET(CheckHumanFilter, kFilterOff),  // no filter: every motion counts
    HOOK_UNSET(FreeSize, -1),                  // no card
    HOOK_UNSET(SaveImageToSDCard),             // the picture is dropped
    HOOK_UNSET(GetPlaybackStatus, 0),          // no playback
};

HookTable<H> g_hooks("media", kUnset, kSlots);

}  // namespace

void MediaSetHooks(const MEDIA_HOOKS_S* hooks) {
  g_hooks.set(hooks);
}

namespace media_hook {
int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame) {
  return g_hooks.get().VEXO_APP_Put_Frame(channel, frame);
}
int CheckHumanFilter(void) {
  return g_hooks.get().CheckHumanFilter();
}
int FreeSize(int kind) {
  return g_hooks.get().FreeSize(kind);
}
void SaveImageToSDCard(const uint8_t* data, uint32_t length) {
  g_hooks.get().SaveImageToSDCard(data, length);
}
int GetPlaybackStatus(void) {
  return g_hooks.get().GetPlaybackStatus();
}
}  // namespace media_hook
