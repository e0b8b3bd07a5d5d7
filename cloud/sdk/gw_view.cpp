/*
 * Holds one identity for the whole process behind a mutex, preset with default versions and ports.
 * Setting replaces it entirely and refills blank versions and zero ports; null changes nothing.
 * Readers get their own copy.
 */
#include "cloud/sdk/gw_view.h"

#include <mutex>

namespace {
std::mutex g_mu;
GW_VIEW_S g_view = [] {
    GW_VIEW_S v{};
    __builtin_strcpy(v.pv, "2.2");
    __builtin_strcpy(v.lpv, "3.3");
    v.mqs_port = 8883;
    v.mq_port = 1883;
    return v;
}();
}  // namespace

void gw_view_set(const GW_VIEW_S* v) {
    if (!v) return;
    std::lock_guard<std::mutex> lk(g_mu);
    g_view = *v;
    if (!g_view.pv[0]) __builtin_strcpy(g_view.pv, "2.2");
    if (!g_view.lpv[0]) __builtin_strcpy(g_view.lpv, "3.3");
    if (!g_view.mqs_port) g_view.mqs_port = 8883;
    if (!g_view.mq_port) g_view.mq_port = 1883;
}

GW_VIEW_S gw_view_get(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_view;
}
