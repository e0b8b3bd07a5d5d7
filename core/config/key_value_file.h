// A plain "key=value" line file: read a key, replace a key's value.
#pragma once

typedef struct {
  char* key;
  char* value;
} KEY_VALUE_S;

constexpr int KEY_VALUE_MAX_PAIRS = 20;

void TrimRight(char* s);
void TrimLeft(char* s);
void Trim(char* s);
// 1 empty line, 2 comment, 3 no '=', 0 split into a newly allocated pair.
int ParseKeyValueLine(char* line, KEY_VALUE_S* pair);
// 1 when the file cannot be opened, else 0; at most max pairs are kept.
int ReadKeyValueFile(const char* path, KEY_VALUE_S* pairs, int max, int* count);
void FreeKeyValuePairs(KEY_VALUE_S* pairs, int count);
int ReadKeyValue(const char* key, char* out, int out_size, const char* path);
int WriteKeyValue(const char* key, const char* value, const char* path);
