// The device application's log lines (its media side's too): the colour, the tag in square
// brackets, the message, then the colour reset: "\33[34m[tag] message\n\33[0m". The colour
// codes are written only while standard output is a terminal.
#pragma once
#include <cstdio>
#include <mutex>

// 34 (blue) for information, 31 (red) for events and errors, 32 (green) for a thread's start.
void app_log(int colour, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Looks again at whether standard output is a terminal (after it was redirected).
void app_log_colour_recheck(void);

// Tagged with the calling function's name.
#define ALOG_INFO(...) app_log(34, __func__, __VA_ARGS__)
#define ALOG_ERR(...) app_log(31, __func__, __VA_ARGS__)
#define ALOG_START(...) app_log(32, __func__, __VA_ARGS__)
// Tagged with another name (a thread's, or the function a line stands for).
#define ALOG_INFO_AT(tag, ...) app_log(34, tag, __VA_ARGS__)
#define ALOG_ERR_AT(tag, ...) app_log(31, tag, __VA_ARGS__)
#define ALOG_START_AT(tag, ...) app_log(32, tag, __VA_ARGS__)
