// A picture POSTed to an AI detection server, with the signing values as request headers.
#pragma once

#include <cstdint>

struct cJSON;

// url, gw_id, sign_method, sign and detect_type are required, and data with its length unless
// detect_type is "pic_stop"; time 0 and a NULL session id send no header. result (may be NULL)
// gets the reply's "result" item. 0; -2 bad input; -1 chunked reply; -918 / -932 reply read
// error or short reply; -802 reply not JSON; else the request driver's error.
int post_data_to_ai_server(const char* url, uint64_t time_ms, const char* gw_id,
                           const char* sign_method, const char* sign, const char* session_id,
                           const char* detect_type, const uint8_t* data, uint32_t len,
                           struct cJSON** result);
