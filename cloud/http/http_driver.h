// HTTP request driver: one request per fresh session, URL builder, picture and file downloads.
#pragma once
#include <cstdint>

#include "cloud/http/http_client.h"

// size is signed, while HTTP_PIC_S and the file callback count in uint32_t: a capacity above
// INT32_MAX would turn negative on its way into this call.
typedef int (*HTTP_READ_FN)(HTTP_SESSION_S* s, uint8_t* buf, int32_t size);

// What a response handler is given. The read function sits beside the session it takes as its
// first argument, so a handler can pull the body piece by piece with resp->read(resp->session,
// buf, size).
typedef struct {
  int32_t chunked;
  int32_t content_length;
  HTTP_SESSION_S* session;
  HTTP_READ_FN read;
  void* user_data;
  int32_t status;
  void* extra;
} HTTP_INF_RESP_S;

typedef int (*HTTP_INF_HANDLER)(HTTP_INF_RESP_S* resp);

// The pointer slots lie directly behind the two counters in the same allocation and sizeof counts
// none of them: a table for max entries needs sizeof(HTTP_PARAM_TBL_S) + max * sizeof(char*)
// bytes. max is 8 bits wide, so 255 slots is the limit.
typedef struct {
  uint8_t max;
  uint8_t cnt;
  char* pos[];
} HTTP_PARAM_TBL_S;

typedef struct {
  HTTP_PARAM_TBL_S* params;
  char* end;
  // Both counts are 16 bits wide, so they cannot describe a text longer than 65535 bytes.
  uint16_t len;
  uint16_t size;
  char* text;
} HTTP_URL_H_S;

// Since size is overwritten with the received count, a caller that reuses the struct has to set it
// to the capacity again; a 4096-byte buffer that took 900 bytes would otherwise be offered as one
// of 900.
typedef struct {
  uint32_t unused;
  uint8_t* buf;
  uint32_t size;  // in: capacity; out: bytes received
  uint32_t recv_len;
} HTTP_PIC_S;

// Data handler of a file download: consume from the start of buf, report the rest in *remain.
typedef int (*HTTP_FILE_DATA_CB)(void* ctx, uint32_t total_len, uint32_t offset, uint8_t* buf,
                                 uint32_t len, uint32_t* remain);

int __http_inf_com_hanle(const HTTP_REQUEST_S* req, const char* url, uint32_t flags,
                         HTTP_INF_HANDLER handler, void* extra, void* user_data);
int http_inf_client_get(const char* url, HTTP_INF_HANDLER handler, void* user_data);
int http_inf_client_get_file(const char* url, HTTP_INF_HANDLER handler, void* user_data,
                             uint32_t range_start, uint32_t range_len);
int http_inf_client_post(const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                         uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data, void* extra,
                         void* user_data);
int http_inf_client_post_custom(const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                                uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data,
                                void* user_data);
int http_inf_client_put_custom(const char* url, HTTP_INF_HANDLER handler, const uint8_t* body,
                               uint32_t body_len, HTTP_HDR_HOOK hook, void* hook_data,
                               void* user_data);

HTTP_URL_H_S* create_http_url_h(uint16_t size, uint8_t max_params);
int fill_url_head(HTTP_URL_H_S* h, const char* url);
int fill_url_param(HTTP_URL_H_S* h, const char* name, const char* value);
void del_http_url_h(HTTP_URL_H_S* h);

int httpc_get_pic(const char* url, HTTP_PIC_S* pic);
int http_get_pic(const char* url, HTTP_PIC_S* pic);
// The compiler treats digest[32] as a plain pointer and does not check the length: the caller has
// to supply 32 writable bytes.
int httpc_get_file_v10(const char* url, uint32_t buf_size, HTTP_FILE_DATA_CB cb, void* ctx,
                       uint32_t file_len, const uint8_t* key, uint32_t key_len, uint8_t digest[32]);
int http_get_file(const char* url, uint32_t buf_size, HTTP_FILE_DATA_CB cb, void* ctx,
                  uint32_t file_len, const uint8_t* key, uint32_t key_len, uint8_t digest[32]);
// Pause between download attempts (5000 ms); tests shorten it.
void http_set_retry_pause_ms(uint32_t ms);
int http_log_seq_init(void);
struct LOG_SEQ_S* http_log_seq_get(void);
