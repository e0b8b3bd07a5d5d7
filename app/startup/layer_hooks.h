// The calls up that the lower layers own as hooks, filled in by the application's top.
#pragma once

// Fills every table of calls up that the gateway's lower layers own: the application core's, the
// media side's, the camera facade's and the cloud connection's. Start-up runs it before its first
// step.
void RegisterLayerHooks(void);
