// The peer-to-peer event hooks are not built yet: the event is refused once said so.
#include "app/core/log/app_log.h"
#include "app/p2p/p2p_events.h"

int __VEXO_APP_p2p_event_cb(P2P_TRANS_EVENT_E, void*) {
  ALOG_NOT_BUILT();
  return -1;
}
