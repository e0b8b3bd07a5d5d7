// The camera facade's calls the door and settings code makes.
#pragma once
#include "camera/notify/notify.h"
#include "camera/stream_storage/ss_playback.h"
#include "camera/stream_storage/ss_record.h"
