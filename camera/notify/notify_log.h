// The "notify" log sequence: each notification and upload step is an entry; an error entry closes
// it, posts its text to the online log service and empties it for the next notification.
#pragma once
#include <cstdint>

void notify_seq_num(uint8_t id, int32_t value);
void notify_seq_text(uint8_t id, const char* text);
// Closing entries: the sequence goes to the online log service, then starts again empty.
void notify_seq_error_num(uint8_t id, int32_t value);
void notify_seq_error_text(uint8_t id, const char* text);
