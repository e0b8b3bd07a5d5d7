/*
 * Reads "key=value" text files into heap-allocated pairs, looks up a key and replaces a value by
 * rewriting the file. ReadKeyValueFile feeds lines to ParseKeyValueLine, which allocates both
 * strings; whoever reads the pairs must hand them to FreeKeyValuePairs, as ReadKeyValue and
 * WriteKeyValue do once the values are copied.
 */
#include "core/config/key_value_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/device_root.h"

void TrimRight(char* s) {
  if (!s) return;
  size_t n = std::strlen(s);
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
}

void TrimLeft(char* s) {
  if (!s) return;
  char* p = s;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::memmove(s, p, std::strlen(p) + 1);
}

void Trim(char* s) {
  TrimRight(s);
  TrimLeft(s);
}

// Works in place and cuts the caller's line at '='. For " volume = 7 " the first Trim clears the
// ends and the later two the blanks around '=', giving "volume" and "7".
int ParseKeyValueLine(char* line, KEY_VALUE_S* pair) {
  if (!line || !pair) return 1;
  Trim(line);
  if (line[0] == '\0') return 1;
  if (line[0] == '#') return 2;
  char* eq = std::strchr(line, '=');
  if (!eq) return 3;
  *eq = '\0';
  Trim(line);
  char* value = eq + 1;
  Trim(value);
  pair->key = strdup(line);
  pair->value = strdup(value);
  if (!pair->key || !pair->value) {
    std::free(pair->key);
    std::free(pair->value);
    pair->key = pair->value = nullptr;
    return 3;
  }
  return 0;
}

int ReadKeyValueFile(const char* path, KEY_VALUE_S* pairs, int max, int* count) {
  if (!path || !pairs || !count) return 1;
  *count = 0;
  FILE* f = std::fopen(plat::device_path(path).c_str(), "r");
  if (!f) return 1;
  char line[1024];
  while (*count < max && std::fgets(line, sizeof line, f)) {
    // A blank line, a comment or a line without '=' leaves the count alone, so the next line
    // reuses the slot.
    if (ParseKeyValueLine(line, &pairs[*count]) == 0) ++*count;
  }
  std::fclose(f);
  return 0;
}

void FreeKeyValuePairs(KEY_VALUE_S* pairs, int count) {
  for (int i = 0; i < count; ++i) {
    std::free(pairs[i].key);
    std::free(pairs[i].value);
  }
}

// A key that is not in the file also gives 0 and leaves out as the caller set it; with duplicates
// the first one counts.
int ReadKeyValue(const char* key, char* out, int out_size, const char* path) {
  if (!key || !out || out_size <= 0) return 1;
  KEY_VALUE_S pairs[KEY_VALUE_MAX_PAIRS] = {};
  int count = 0;
  if (ReadKeyValueFile(path, pairs, KEY_VALUE_MAX_PAIRS, &count) != 0) return 1;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(pairs[i].key, key) == 0) {
      std::snprintf(out, static_cast<size_t>(out_size), "%s", pairs[i].value);
      break;
    }
  }
  FreeKeyValuePairs(pairs, count);
  return 0;
}

int WriteKeyValue(const char* key, const char* value, const char* path) {
  if (!key || !value || !path) return 1;
  KEY_VALUE_S pairs[KEY_VALUE_MAX_PAIRS] = {};
  int count = 0;
  ReadKeyValueFile(path, pairs, KEY_VALUE_MAX_PAIRS, &count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    // A key that occurs twice gets the new value in both places; text copies the strings, so the
    // pairs can be freed before the file is written.
    const char* v = std::strcmp(pairs[i].key, key) == 0 ? value : pairs[i].value;
    text += std::string(pairs[i].key) + "=" + v + "\n";
  }
  FreeKeyValuePairs(pairs, count);
  FILE* f = std::fopen(plat::device_path(path).c_str(), "w");
  if (!f) return 1;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return 0;
}
