// The real-time MQTT log ("mqttRLog"): every log line, raw with QoS 0, on "log/realtime/<id>"
// while the cloud's request lasts.
#pragma once

// Adds the log sink and starts the forwarding thread (once); 0, the sink's error, or
// THRD_ERR_CREATE when no thread can be had (nothing is added then).
int log_forward_start(void);
// Removes the sink, drops what is still queued and ends the thread; safe when not started.
void log_forward_stop(void);
