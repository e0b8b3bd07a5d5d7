// The peer-to-peer library's own levelled logger (standard error, optional file, lock hook).
#pragma once
#include <cstdio>

// The values index kLevels in log.cpp and are compared as severities, so a new level must keep
// both in step.
enum { P2P_LOG_TRACE = 0, P2P_LOG_DEBUG, P2P_LOG_INFO, P2P_LOG_WARN, P2P_LOG_ERROR, P2P_LOG_FATAL };

// Called with lock 1 before a message is written and with 0 after it, on the logging thread.
typedef void (*p2p_log_lock_fn)(void* udata, int lock);

void p2p_log_set_udata(void* udata);
void p2p_log_set_lock(p2p_log_lock_fn fn);
void p2p_log_set_fp(FILE* fp);
void p2p_log_set_level(int level);
void p2p_log_set_quiet(int quiet);
void p2p_log_write(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// __FILE_NAME__ is the last path component, so logs do not show build directories.
#define P2P_LOGT(...) p2p_log_write(P2P_LOG_TRACE, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define P2P_LOGD(...) p2p_log_write(P2P_LOG_DEBUG, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define P2P_LOGI(...) p2p_log_write(P2P_LOG_INFO, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define P2P_LOGW(...) p2p_log_write(P2P_LOG_WARN, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define P2P_LOGE(...) p2p_log_write(P2P_LOG_ERROR, __FILE_NAME__, __LINE__, __VA_ARGS__)
