// The calls up that the lower layers own as hooks, filled in by the application's top.
#pragma once

// Registers the application core's calls into the media side and the top, and the media
// side's calls into the top. Start-up runs it before its first step.
void RegisterLayerHooks(void);
