// Log lines of a KCP block, filtered by its mask and sent to its log callback.
#pragma once

struct ikcpcb;

void ikcp_log(const ikcpcb* kcp, int mask, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
