// Section-and-key text files ("[section]" then "key = value" lines).
#pragma once

void l_trim(char* out, const char* in);
void r_trim(char* out, const char* in);
void a_trim(char* out, const char* in);
// 0 with the value in out (at most out_size - 1 bytes), -1 when not found or unreadable.
int GetConfigValue(const char* path, const char* section, const char* key, char* out, int out_size);
