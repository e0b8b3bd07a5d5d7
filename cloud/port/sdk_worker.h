// The cloud side's own worker thread: data-point commands, report synchronisation, schedule
// checks and the online log run here one at a time, posted as jobs or as timer jobs.
#pragma once
#include <cstdint>
#include <functional>

struct SdkTimer;

int sdk_worker_post(std::function<void()> job);
SdkTimer* sdk_timer_create(std::function<void()> job);
// Starts or restarts: the job is posted to the worker after ms, once or every ms.
void sdk_timer_start(SdkTimer* t, uint32_t ms, bool cyclic);
void sdk_timer_stop(SdkTimer* t);
bool sdk_timer_running(SdkTimer* t);
// Waits (bounded) until every job posted so far has run; for tests and orderly shutdown.
bool sdk_worker_drain(uint32_t timeout_ms);
