// One logging entry for the cloud connection: the SDK's levelled log with the caller's function name.
#pragma once
#include <cstdarg>

// Levels as the SDK's log call numbers them.
enum { CLOG_ERR = 0, CLOG_WARN = 1, CLOG_NOTICE = 2, CLOG_INFO = 3, CLOG_DEBUG = 4, CLOG_TRACE = 5 };

void cloud_log(int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Short non-reversible tag of a secret for log lines ("set", length and 4 hex digits of a hash).
const char* cloud_secret_tag(const char* secret, char out[24]);

#define PR_ERR(fmt, ...) cloud_log(CLOG_ERR, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) cloud_log(CLOG_WARN, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) cloud_log(CLOG_NOTICE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) cloud_log(CLOG_INFO, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) cloud_log(CLOG_DEBUG, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) cloud_log(CLOG_TRACE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
