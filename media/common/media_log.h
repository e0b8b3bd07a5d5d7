// The device application's colour log lines, as the media code prints them.
#pragma once
#include <cstdio>

// "\33[34m[tag] message\n\33[0m" for information, 31 (red) for events and errors, 32 (green) for a thread's start.
void media_log(int colour, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

#define MLOG_INFO(...) media_log(34, __func__, __VA_ARGS__)
#define MLOG_ERR(...) media_log(31, __func__, __VA_ARGS__)
#define MLOG_START(...) media_log(32, __func__, __VA_ARGS__)
