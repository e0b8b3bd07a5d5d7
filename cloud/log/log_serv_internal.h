// Steps of the online log service run directly by its tests.
#pragma once
#include <cstdint>

void log_serv_sync_now(void);                   // one spool-drain tick
void log_serv_post_seq_text(const char* text);  // upload or spool one sequence text, on the caller
void log_serv_counters(uint32_t* max, uint32_t* first, uint32_t* last);
void log_serv_reset_for_restart(void);
