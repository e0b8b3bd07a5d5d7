// What the lower cloud layers call above them, given to them once.
#pragma once

// The control channel's handlers and link callbacks (before mqc_app_init; again is harmless).
void gw_mqc_install(void);
// The log service's outlets (before log_serv_init; again is harmless).
void gw_log_install(void);
