// Response-head parser of the HTTP client: status line and header fields, parsed in place.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/time/http_date.h"
#include "cloud/http/http_client.h"
#include "cloud/port/sdk_port.h"

namespace {

// Finds "\r\n" at or after p, before end; nullptr when absent.
char* find_crlf(char* p, char* end) {
  // The bound p + 1 < end keeps both bytes of the pair inside the buffer. A '\r' that is the last
  // byte received is therefore not a line end yet.
  for (; p + 1 < end; ++p)
    if (p[0] == '\r' && p[1] == '\n') return p;
  return nullptr;
}

bool starts_with_ci(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// "timeout=%d" first and "max=%d" after it, as the device reads a Keep-Alive value.
bool parse_keep_alive(const char* v, int32_t* timeout, int32_t* max) {
  if (!std::strstr(v, "timeout")) {
    PR_DEBUG("No timeout specified in response header.");
    return false;
  }
  if (!starts_with_ci(v, "timeout=")) {
    PR_DEBUG("timeout value not found !");
    return false;
  }
  int64_t t = std::strtol(v + 8, nullptr, 10);
  // The search starts behind "timeout=", so "timeout=5, max=100" gives t = 5 and then 100, while a
  // "max" in front of the timeout is not seen.
  const char* m = std::strstr(v + 8, "max");
  if (!m) {
    PR_DEBUG("max value not found !");
    return false;
  }
  if (std::strncmp(m, "max=", 4) != 0) {
    PR_DEBUG("max value invalid !");
    return false;
  }
  int64_t mx = std::strtol(m + 4, nullptr, 10);
  // Both numbers are checked before either output is written, so a refused value leaves the
  // caller's fields as they were.
  if (t < 0 || t > INT32_MAX || mx < 0 || mx > INT32_MAX) return false;
  *timeout = static_cast<int32_t>(t);
  *max = static_cast<int32_t>(mx);
  PR_TRACE("Server timeout value: %d", *timeout);
  PR_TRACE("Alive Max value:%d", *max);
  return true;
}

}  // namespace

// Accepts decimal digits with spaces or tabs around them. A sign, an inner space or an empty value
// gives -1, which callers can tell from a real length of 0.
int64_t http_parse_length_dec(const char* s, size_t n) {
  while (n && (*s == ' ' || *s == '\t')) ++s, --n;
  while (n && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  if (n == 0) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
    // Checking after each digit keeps v small enough that the next v * 10 + 9 cannot overflow,
    // however long the text is. "2147483648" reaches 214748364 after nine digits and is refused at
    // the tenth.
    if (v > INT32_MAX) return -1;
  }
  return v;
}

int64_t http_parse_length_hex(const char* s, size_t n) {
  // A chunk extension (";name=value") ends the size.
  const char* semi = static_cast<const char*>(std::memchr(s, ';', n));
  // The cut comes before trimming, so blanks between the size and the ";" go too: "1A ;x=1"
  // becomes "1A", read as 1 and then 1 * 16 + 10 = 26.
  if (semi) n = static_cast<size_t>(semi - s);
  while (n && (*s == ' ' || *s == '\t')) ++s, --n;
  while (n && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  if (n == 0) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
    if (v > INT32_MAX) return -1;
  }
  return v;
}

// The strings in resp point into buf, which is cut up with '\0' along the way: buf has to outlive
// resp and cannot be parsed a second time. A head that is merely incomplete also returns -2,
// possibly after earlier lines were cut.
int http_parse_response_head(char* buf, int32_t len, HTTP_RESP_HEADER_S* resp,
                             int32_t* body_start) {
  if (!buf || len <= 0 || !resp || !body_start) return -2;
  // Fields that do not occur stay 0 or null. An absent Content-Length therefore looks the same as
  // a length of 0.
  std::memset(resp, 0, sizeof(*resp));
  char* end = buf + len;
  char* line_end = find_crlf(buf, end);
  if (!line_end) return -2;

  // Status line: HTTP/1.x <code> <reason>
  char* slash = static_cast<char*>(std::memchr(buf, '/', static_cast<size_t>(line_end - buf)));
  // The slash has to be the fifth character, right behind "HTTP" in either case.
  if (!slash || slash - buf != 4 || strncasecmp(buf, "HTTP", 4) != 0) {
    PR_ERR("Protocol mismatch in header.");
    return -2;
  }
  *slash = '\0';
  resp->protocol = buf;
  char* ver = slash + 1;
  char* sp = static_cast<char*>(std::memchr(ver, ' ', static_cast<size_t>(line_end - ver)));
  if (!sp) {
    PR_ERR("Protocol version not found.");
    return -2;
  }
  *sp = '\0';
  if (std::strcmp(ver, "1.0") == 0) {
    resp->version = 0;
  } else if (std::strcmp(ver, "1.1") == 0) {
    resp->version = 1;
    resp->keep_alive = 1;  // HTTP/1.1 defaults to keep alive
  } else {
    PR_ERR("Protocol version mismatch.");
    return -2;
  }
  char* code = sp + 1;
  char* code_end = code;
  while (code_end < line_end && *code_end >= '0' && *code_end <= '9') ++code_end;
  // One to three digits are accepted, followed by a space or the end of the line. "HTTP/1.1 200"
  // without a reason passes; "2000" and "200x" do not.
  if (code_end == code || code_end - code > 3 || (code_end < line_end && *code_end != ' ')) {
    PR_ERR("Status code not found.");
    return -2;
  }
  resp->status =
      static_cast<int32_t>(http_parse_length_dec(code, static_cast<size_t>(code_end - code)));
  *line_end = '\0';
  // Without a reason this points at the terminator just written at line_end, so it is an empty
  // string and not null.
  resp->reason = code_end < line_end ? code_end + 1 : line_end;
  *code_end = '\0';

  // Header fields until the empty line.
  char* p = line_end + 2;
  for (;;) {
    // The empty line is tested before a field is looked for. p then stands on the first body byte,
    // and its distance from buf becomes *body_start.
    if (p + 1 < end && p[0] == '\r' && p[1] == '\n') {
      p += 2;
      break;
    }
    char* le = find_crlf(p, end);
    if (!le) {
      PR_ERR("Header parsing error in pair %.*s", static_cast<int>(end - p > 64 ? 64 : end - p), p);
      return -2;
    }
    *le = '\0';
    char* line = p;
    // The line end was overwritten with '\0' above, which keeps this search from running into the
    // following fields.
    char* colon = std::strstr(p, ": ");
    if (!colon) {
      // Tolerate "Name:value" as well; a line without any colon ends the scan as an error.
      colon = std::strchr(p, ':');
      if (!colon) {
        PR_ERR("Header parsing error in name %s", p);
        return -2;
      }
      *colon = '\0';
      p = colon + 1;
    } else {
      *colon = '\0';
      p = colon + 2;
    }
    const char* n = line;
    char* v = p;
    while (*v == ' ' || *v == '\t') ++v;
    // Names are compared without regard to case, and a field not listed here is skipped. When one
    // of the string fields is repeated, the later value replaces the earlier one.
    if (strcasecmp(n, "Server") == 0)
      resp->server = v;
    else if (strcasecmp(n, "Accept-Ranges") == 0)
      resp->accept_ranges = v;
    else if (strcasecmp(n, "Last-Modified") == 0)
      resp->last_modified = uni_parse_http_date(v);
    else if (strcasecmp(n, "Content-Type") == 0)
      resp->content_type = v;
    else if (strcasecmp(n, "Content-Encoding") == 0)
      resp->content_encoding = v;
    else if (strcasecmp(n, "Connection") == 0) {
      if (strcasecmp(v, "Keep-Alive") == 0) {
        resp->keep_alive = 1;
      } else {
        resp->keep_alive = 0;
      }
    } else if (strcasecmp(n, "Keep-Alive") == 0) {
      if (!parse_keep_alive(v, &resp->keep_alive_timeout, &resp->keep_alive_max)) {
        PR_DEBUG("NAK'ing keep alive by force");
        resp->keep_alive = 0;
      } else {
        resp->keep_alive = 1;
      }
    } else if (strcasecmp(n, "Content-Length") == 0) {
      int64_t cl = http_parse_length_dec(v, std::strlen(v));
      // Unlike an odd Keep-Alive value, a bad length fails the whole head. An empty value counts
      // as bad, since the parser returns -1 for it.
      if (cl < 0) {
        PR_ERR("Content-Length invalid: %.32s", v);
        return -2;
      }
      resp->content_length = static_cast<int32_t>(cl);
    } else if (strcasecmp(n, "Transfer-Encoding") == 0) {
      if (strcasecmp(v, "chunked") == 0) resp->chunked = 1;
    }
    // p was moved to the value above, so the next line is found from le.
    p = le + 2;
  }
  *body_start = static_cast<int32_t>(p - buf);
  return 0;
}
