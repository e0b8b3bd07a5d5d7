// The transfer module's session events, as the application handles them (live view, talk-back,
// playback, downloads, streaming).
#pragma once

#include "camera/av_info/media_desc.h"

int __VEXO_APP_p2p_event_cb(P2P_TRANS_EVENT_E event, void* args);
