// A worker thread for timer actions that may block (network time sync, stopping the prompt
// or a recording, file writes), so they never delay the other soft timers.
#pragma once
#include <functional>

// Without a worker thread to be had, the job runs at once on the caller's thread.
void TimerWorkerPost(std::function<void()> job);
// Waits (bounded) until every posted job has run.
void TimerWorkerDrain(void);
