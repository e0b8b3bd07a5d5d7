// The SDK side's levelled log call and its named output sinks.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  LOG_LEVEL_ERR = 0,
  LOG_LEVEL_WARN = 1,
  LOG_LEVEL_NOTICE = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
  LOG_LEVEL_TRACE = 5,
} LOG_LEVEL_E;

#define LOG_DEF_MODULE_NAME "VEXO"
#define LOG_DEF_OUTPUT_NAME "def_output"
#define LOG_USR_OUTPUT_NAME "usr_output"

// Result codes of the log calls.
#define LOG_ERR_FILTERED (-1002)
#define LOG_ERR_FORMAT (-1003)
#define LOG_ERR_NO_MODULE (-114)

// A sink takes the finished, NUL-terminated line.
typedef void (*LOG_OUTPUT_CB)(const char* line);
// The "usr_output" sink takes the line and the user file.
typedef void (*LOG_USR_OUTPUT_CB)(const char* line, FILE* file);

int32_t log_mng_init(LOG_LEVEL_E level, int32_t buf_size, LOG_OUTPUT_CB def_output);
int32_t log_add_output(const char* name, LOG_OUTPUT_CB output);
int32_t log_set_usr_output(LOG_USR_OUTPUT_CB output);
void log_del_output(const char* name);
int32_t log_set_level(LOG_LEVEL_E level);
int32_t log_get_level(int32_t* level);
int32_t log_set_usr_file(FILE* file);
int32_t log_set_ms_time(int32_t flag);
int32_t log_add_module(const char* name, LOG_LEVEL_E level);
int32_t log_set_module_level(const char* name, LOG_LEVEL_E level);
int32_t log_get_module_level(const char* name, int32_t* level);
int32_t log_del_module(const char* name);
// 0 written; -2 no manager or bad level; -1002 filtered; -1003 nothing to print.
int32_t log_print(const char* module, LOG_LEVEL_E level, const char* file, int32_t line,
                  const char* func, const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// Text without header or filtering, to the same sinks; callers end their own lines.
int32_t log_print_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_mng_release(void);

// The exported sinks: standard output (flushed), and a user stream (nothing for NULL).
void uni_log_output(const char* line);
void uni_usr_log_output(const char* line, FILE* file);

#ifdef __cplusplus
}
#endif

// The SDK's logging macros: the default module, the caller's file, line and function.
#define PR_ERR(fmt, ...) \
  log_print(NULL, LOG_LEVEL_ERR, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_WARN(fmt, ...) \
  log_print(NULL, LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_NOTICE(fmt, ...) \
  log_print(NULL, LOG_LEVEL_NOTICE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_INFO(fmt, ...) \
  log_print(NULL, LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_DEBUG(fmt, ...) \
  log_print(NULL, LOG_LEVEL_DEBUG, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define PR_TRACE(fmt, ...) \
  log_print(NULL, LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
