/*
 * Looks up one value in a text file of bracketed sections and returns it trimmed. GetConfigValue
 * opens the path through plat::device_path, skips to the first matching section, then compares
 * keys line by line until a match, the next section or the end of the file. The trim helpers keep
 * no state and accept the same buffer as source and target.
 */
#include "core/config/config_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device_root.h"

namespace {
constexpr int kLineMax = 100;  // lines of up to 99 characters
bool key_end(char c) {
  return c == '=' || c == '|' || c == '^' || c == ' ' || c == '\t' || c == '\0';
}
}  // namespace

void l_trim(char* out, const char* in) {
  if (!out || !in) return;
  while (*in && std::isspace(static_cast<unsigned char>(*in))) ++in;
  // memmove, because callers may pass out == in and the ranges then overlap; the + 1 carries the
  // terminator along.
  std::memmove(out, in, std::strlen(in) + 1);
}

void r_trim(char* out, const char* in) {
  if (!out || !in) return;
  size_t n = std::strlen(in);
  while (n > 0 && std::isspace(static_cast<unsigned char>(in[n - 1]))) --n;
  std::memmove(out, in, n);
  out[n] = '\0';
}

void a_trim(char* out, const char* in) {
  if (!out || !in) return;
  l_trim(out, in);
  r_trim(out, out);
}

int GetConfigValue(const char* path, const char* section, const char* key, char* out,
                   int out_size) {
  if (!path || !section || !key || !out || out_size <= 0) return -1;
  FILE* f = std::fopen(plat::device_path(path).c_str(), "r");
  if (!f) {
    std::printf("openfile [%s] error [%s]\n", path, std::strerror(errno));
    return -1;
  }
  char header[kLineMax + 2];
  std::snprintf(header, sizeof header, "[%s]", section);
  const size_t header_len = std::strlen(header);
  char raw[kLineMax];
  char line[kLineMax];
  bool in_section = false;
  int rc = -1;
  while (std::fgets(raw, sizeof raw, f)) {
    // A longer line arrives in pieces; each piece is judged on its own, as the device does.
    l_trim(line, raw);
    if (line[0] == '\0') continue;
    if (!in_section) {
      if (std::strncmp(line, header, header_len) == 0) in_section = true;
      continue;
    }
    if (line[0] == '#') continue;
    if (line[0] == '[') break;
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    // The key ends at the first separator, so "vol|x = 5" has klen 3 and answers to the key "vol"
    // with "5"; comparing lengths as well keeps "vol" from matching "volume".
    size_t klen = 0;
    while (!key_end(line[klen])) ++klen;
    if (klen != std::strlen(key) || std::strncmp(line, key, klen) != 0) continue;
    char value[kLineMax];
    a_trim(value, eq + 1);
    const char* v = value[0] ? value : eq + 1;
    std::snprintf(out, static_cast<size_t>(out_size), "%s", v);
    rc = 0;
    break;
  }
  std::fclose(f);
  return rc;
}
