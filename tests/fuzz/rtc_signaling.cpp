// Signaling messages from the wire through both receive stages: the caller's checks and repeated
// offers, then the worker's header, session and message handling (sessions are made but never
// started, so nothing is sent anywhere, and are freed after each input).
#include <cstdint>
#include <cstring>
#include <string>

#include "p2plib/base/log.h"
#include "p2plib/rtc/rtc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rtc_ctx_t* ctx = [] {
    p2p_log_set_quiet(1);
    vexo_p2p_rtc_opt_t opt{};
    snprintf(opt.local_id, sizeof opt.local_id, "dev");
    opt.max_channel_number = 2;
    opt.max_session_number = 2;
    return ctx_create_threadless(&opt);
  }();
  if (!ctx || size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ctx_set_signaling(ctx, text.data(), static_cast<int>(text.size()), "user");
  static uint8_t buf[MSG_QUEUE_MAX_ITEM + 1];
  for (;;) {
    int topic = 0, len = MSG_QUEUE_MAX_ITEM;
    const int r = msg_queue_try_pop(ctx->incoming, &topic, buf, &len);
    if (r < 0 || (r == 0 && len == MSG_QUEUE_MAX_ITEM)) break;
    buf[len] = 0;
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    if (root && topic == RTC_TOPIC_SIGNALING)
      ctx_process_signaling_msg(ctx, root, reinterpret_cast<char*>(buf));
    cJSON_Delete(root);
  }
  // The second stage also meets texts the first would have refused.
  if (cJSON* root = cJSON_ParseWithLength(text.data(), text.size())) {
    ctx_process_signaling_msg(ctx, root, text.c_str());
    cJSON_Delete(root);
  }
  for (msg_queue* q : {ctx->mqtt_out, ctx->lan_out}) {  // refusals the stages queued
    for (;;) {
      int topic = 0, len = MSG_QUEUE_MAX_ITEM;
      if (msg_queue_try_pop(q, &topic, buf, &len) <= 0) break;
    }
  }
  // Each input starts from an empty table, so every one can make its own sessions.
  {
    std::lock_guard<std::mutex> lk(ctx->sessions_mu);
    for (rtc_session_t* s : ctx->sessions) rtc_session_free(s);
    ctx->sessions.clear();
  }
  uv_run(&ctx->loop, UV_RUN_NOWAIT);  // the freed timers' close callbacks
  std::lock_guard<std::mutex> lk(ctx->recent_mu);
  ctx->recent.clear();
  return 0;
}
