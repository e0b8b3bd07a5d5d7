// The notification message's own bookkeeping: how many items its block was made for.
#pragma once
#include <cstdint>

#include "camera/notify/notify.h"

// Items the message was allocated for (packing never writes past them).
uint32_t notification_message_capacity(const NOTIFICATION_MESSAGE_S* msg);
// Clears the items and the bucket for another attempt.
void notification_message_clear(NOTIFICATION_MESSAGE_S* msg);
