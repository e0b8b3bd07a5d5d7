// Small blocking HTTP/1.x client: one connection (plain or TLS) and one 4096-byte buffer per
// session.
#pragma once
#include <cstdint>

#include "cloud/tls/tls_wrapper.h"

#define HTTP_BUF_SIZE 4096

typedef enum {
  HTTP_SESS_CONN = 1,
  HTTP_SESS_REQ_PREPARED = 2,
  HTTP_SESS_REQ_SENT = 3,
  HTTP_SESS_RESP_HDR = 4,
  HTTP_SESS_READING = 5,
  HTTP_SESS_DONE_CLOSE = 6,
  HTTP_SESS_FAILED = 7,
  HTTP_SESS_RAW = 8,
} HTTP_SESS_STATE_E;

typedef enum {
  HTTP_METHOD_NONE = 0,
  HTTP_GET = 1,
  HTTP_HEAD = 2,
  HTTP_POST = 3,
  HTTP_PUT = 4,
} HTTP_METHOD_E;

#define HTTP_FLAG_UA 0x01
#define HTTP_FLAG_KEEP_ALIVE 0x02
#define HTTP_FLAG_CLOSE 0x04
#define HTTP_FLAG_CHUNKED 0x08
#define HTTP_FLAG_JSON 0x10
#define HTTP_FLAG_FORM 0x20
#define HTTP_FLAG_RANGE 0x40

typedef struct {
  const char* protocol;
  int32_t version;
  int32_t status;
  const char* reason;
  const char* server;
  const char* accept_ranges;
  uint32_t last_modified;
  const char* content_type;
  const char* content_encoding;
  int32_t keep_alive;
  int32_t keep_alive_timeout;
  int32_t keep_alive_max;
  int32_t chunked;
  int32_t content_length;
} HTTP_RESP_HEADER_S;

struct HTTP_SESSION_S;
typedef int (*HTTP_HDR_HOOK)(struct HTTP_SESSION_S* s, void* hook_data);

typedef struct {
  int32_t method;
  const char* url;
  int32_t version;
  const uint8_t* body;
  int32_t body_len;
  HTTP_HDR_HOOK add_headers;
  void* hook_data;
  uint32_t range_start;
  uint32_t range_len;
} HTTP_REQUEST_S;

typedef struct HTTP_SESSION_S {
  int32_t outstanding;
  int32_t state;
  int32_t sockfd;
  char host[256];
  char* buf;
  int32_t prefetch_len;
  int32_t prefetch_pos;
  int32_t hdr_fields;
  HTTP_RESP_HEADER_S resp;
  int32_t chunk_state;
  int32_t chunk_size;
  int32_t read_count;
  VEXO_TLS_HANDLE_S* tls;
  int32_t head_len;         // bytes of the request head written into buf
  int32_t recv_timeout_ms;  // receive wait (10 s; tests shorten it)
  int32_t resp_head_len;    // bytes of buf holding the parsed response head; 0 when none
} HTTP_SESSION_S;

// One header field of a response, pointing into the session's buffer.
typedef struct {
  const char* name;
  const char* value;
} HTTP_HDR_PAIR_S;

typedef struct {
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* resource;
} HTTP_URL_PARTS_S;

struct in_addr;
// Where a host's connection really goes, for tests that serve a cloud host name on a loopback
// port; the Host header, SNI and certificate check stay the host's. The map returns 0 with
// *addr and *port set when it takes the host; NULL (the default) resolves as usual.
typedef int (*HTTP_CONNECT_MAP_FN)(const char* host, struct in_addr* addr, uint16_t* port);
void http_set_connect_map(HTTP_CONNECT_MAP_FN fn);

int http_open_session(HTTP_SESSION_S** out, const char* url, uint32_t flags, int sock_tries);
int http_parse_URL(const char* url, char* buf, uint32_t buf_size, HTTP_URL_PARTS_S* parts);
int http_prepare_req(HTTP_SESSION_S* s, const HTTP_REQUEST_S* req, uint32_t flags);
int http_add_header(HTTP_SESSION_S* s, const char* name, const char* value);
int http_send_request(HTTP_SESSION_S* s, const HTTP_REQUEST_S* req);
int httpc_write_chunked(HTTP_SESSION_S* s, const uint8_t* data, int32_t len);
int http_get_response_hdr(HTTP_SESSION_S* s, HTTP_RESP_HEADER_S** hdr);
int http_read_content(HTTP_SESSION_S* s, uint8_t* buf, int32_t size);
// A response header by its exact name, or up to *count (name, value) pairs in order (*count
// becomes the number given); the head is read first when the response is still to come.
// 0; -1 bad arguments, no head or (by name) no such header; else the head read's error.
int http_get_response_hdr_value(HTTP_SESSION_S* s, const char* name, const char** value);
int http_get_response_hdr_all(HTTP_SESSION_S* s, HTTP_HDR_PAIR_S* pairs, int32_t* count);
// Raw bytes on the connection, outside the request and response framing (buffered response
// bytes first when reading); the session is then in raw use. The count, or a negative code.
int http_lowlevel_read(HTTP_SESSION_S* s, uint8_t* buf, int32_t len);
int http_lowlevel_write(HTTP_SESSION_S* s, const uint8_t* buf, int32_t len);
int http_close_session(HTTP_SESSION_S** s);

// Parses a complete response head held in buf[0..len) in place (codec; used by the session and
// fuzzing).
int http_parse_response_head(char* buf, int32_t len, HTTP_RESP_HEADER_S* resp, int32_t* body_start);
// Strict decimal / hex readers for Content-Length and chunk sizes: -1 on junk or above INT32_MAX.
int64_t http_parse_length_dec(const char* s, size_t n);
int64_t http_parse_length_hex(const char* s, size_t n);
