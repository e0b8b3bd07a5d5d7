#include "media/common/media_hooks.h"

#include "core/hook_table.h"

namespace {
HookTable<MEDIA_HOOKS_S> g_hooks;
using H = MEDIA_HOOKS_S;
constexpr int kFilterOff = 2;
}  // namespace

void MediaSetHooks(const MEDIA_HOOKS_S* hooks) {
  g_hooks.set(hooks);
}

namespace media_hook {
int VEXO_APP_Put_Frame(int channel, PUT_FRAME_S* frame) {
  return g_hooks.call<&H::VEXO_APP_Put_Frame>(-1, channel, frame);
}
int CheckHumanFilter(void) {
  return g_hooks.call<&H::CheckHumanFilter>(kFilterOff);
}
int FreeSize(int kind) {
  return g_hooks.call<&H::FreeSize>(-1, kind);
}
void SaveImageToSDCard(const uint8_t* data, uint32_t length) {
  g_hooks.run<&H::SaveImageToSDCard>(data, length);
}
int GetPlaybackStatus(void) {
  return g_hooks.call<&H::GetPlaybackStatus>(0);
}
}  // namespace media_hook
