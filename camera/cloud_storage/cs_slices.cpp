// Slices and groups: frames collect in one RAM buffer (I frames and audio encrypted on the way),
// a finished slice goes to the object store as one file, and a group is announced to the cloud
// when it opens and when it closes. Runs on the recorder thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/time/service_time.h"
#include "camera/cloud_storage/cs_internal.h"
#include "camera/encryptor/aes_cbc.h"
#include "camera/ring_buffer/ring_buffer.h"

namespace camera::cs {
namespace {

constexpr uint32_t kRoomSlack = 40;

void name_slice(CLOUD_STORAGE_CTX_S& c, uint32_t offset) {
  std::snprintf(c.file_name, sizeof c.file_name, "%d_%04d.media", (int)c.group_start, (int)offset);
}

// One PUT of the buffered slice, retried once: a lost PUT loses a whole slice.
int put_buffer(CLOUD_STORAGE_CTX_S& c) {
  int r = -1;
  for (int attempt = 0; attempt < 2 && r != 0; ++attempt) {
    std::lock_guard<std::mutex> lk(c.upload_mu);
    r = cloud_put_data_to_file(&c.cfg, "https", 0, c.file_name, "media/av", c.buf, c.used);
    if (r != 0) PR_WARN("slice %s upload attempt %d failed %d", c.file_name, attempt + 1, r);
  }
  return r;
}

// Keeps the slice that could not be sent (one at a time: a newer failure replaces an older one
// only when the older could not be kept). The buffer is then free for the next slice.
void hold_slice(CLOUD_STORAGE_CTX_S& c) {
  if (c.held_used) {
    PR_ERR("slice %s lost: %s still waits", c.file_name, c.held_name);
    return;
  }
  if (!c.held) c.held = (uint8_t*)std::malloc(c.cap);
  if (!c.held) {
    PR_ERR("slice %s lost: no memory to keep it", c.file_name);
    return;
  }
  std::memcpy(c.held, c.buf, c.used);
  c.held_used = c.used;
  std::memcpy(c.held_name, c.file_name, sizeof c.held_name);
  c.held_group = c.group_start;
  c.held_end = c.last_append;
  PR_WARN("slice %s kept for a later upload", c.held_name);
}

// A new group: empty buffer, and no frame time to compare with yet. Its first slice is 0000,
// the group's start, whatever frame comes first.
void reset_group(CLOUD_STORAGE_CTX_S& c) {
  c.used = 0;
  c.last_video_ms = c.last_audio_ms = 0;
  c.name_wait = 0;
}

// The slice's first I frame names it when it came after the second the slice change was made at
// (one from before that keeps the name it had: the names must step up).
void name_by_first_iframe(CLOUD_STORAGE_CTX_S& c, uint32_t secs) {
  c.name_wait = 0;
  if (secs <= c.slice_start) return;
  const uint32_t cut = c.slice_start;
  name_slice(c, secs - c.group_start);
  c.slice_start = secs;
  PR_NOTICE("slice begins at a later I frame than the one at %u: named %s", cut, c.file_name);
}

int encrypt(CLOUD_STORAGE_CTX_S& c, const uint8_t* in, uint32_t len, uint32_t* out_len) {
  uint8_t iv[16];
  std::memcpy(iv, c.iv, sizeof iv);  // every frame starts from the fixed IV
  if (c.aes.state == 1) {
    *out_len = c.enc_size + 16;
    if (aes_hw_ctx_encrypt(&c.aes, iv, 128, in, len, c.enc, out_len) == 0) return 0;
  }
  return OpensslAES_CBC128_encrypt(in, len, c.enc, out_len, c.key, iv);
}

int append(CLOUD_STORAGE_CTX_S& c, const IPC_MEDIA_FRAME_S& f, uint32_t secs) {
  if (c.used == 0) c.iframe_wait = 1;
  if (f.type == E_VIDEO_PB_FRAME && c.iframe_wait) {
    PR_TRACE("P frame arrive before I frame, skip");
    return 0;
  }
  MEDIA_FRAME_HEAD_S head{f.type, f.size, f.timestamp, f.pts};
  const uint8_t* payload = f.data;
  if (f.type != E_VIDEO_PB_FRAME) {
    if (f.size > c.enc_size) {
      PR_ERR("frame of %u bytes above the largest %u, dropped", f.size, c.enc_size);
      return 0;
    }
    uint32_t n = 0;
    if (encrypt(c, f.data, f.size, &n) != 0) {
      PR_ERR("encrypt frame fail");
      return -1;
    }
    head.size = n;
    payload = c.enc;
  }
  size_t used = c.used;
  if (!frame_record::append(c.buf, c.cap, &used, head, payload)) return kBufferFull;
  c.used = (uint32_t)used;
  if (f.type == E_VIDEO_I_FRAME) {
    c.iframe_wait = 0;
    if (c.name_wait) name_by_first_iframe(c, secs);
  }
  (f.type == E_AUDIO_FRAME ? c.last_audio_ms : c.last_video_ms) = f.timestamp;
  c.last_append = secs;
  PR_TRACE("upload frame done");
  return 0;
}

}  // namespace
}  // namespace camera::cs

using namespace camera::cs;

int camera::cs::retry_held_slice() {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!c.held_used) return 0;
  int r;
  {
    std::lock_guard<std::mutex> lk(c.upload_mu);
    r = cloud_put_data_to_file(&c.cfg, "https", 0, c.held_name, "media/av", c.held, c.held_used);
  }
  if (r != 0) {
    PR_WARN("kept slice %s not sent yet %d", c.held_name, r);
    return r;
  }
  PR_NOTICE("kept slice %s sent", c.held_name);
  c.held_used = 0;
  // Its group was closed while the store was away, at the end of what had reached it then.
  cloud_storage_stop_notify(c.held_group, c.held_end);
  return 0;
}

int __update_slice(uint32_t t) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (c.used == 0) return -1;
  PR_DEBUG("upload buffer data size %u to file %s", c.used, c.file_name);
  const int r = put_buffer(c);
  if (r != 0) hold_slice(c);
  c.used = 0;
  name_slice(c, t - c.group_start);
  c.slice_start = t;
  c.name_wait = 1;
  PR_DEBUG("new media file name %s", c.file_name);
  if (r != 0) {
    PR_ERR("fail to upload media file");
    return -5;
  }
  c.last_upload = c.last_append;
  retry_held_slice();
  return 0;
}

int __start_cloud_storage(uint32_t t) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  c.group_start = c.slice_start = c.last_upload = t;
  reset_group(c);
  name_slice(c, 0);
  PR_NOTICE("start: media_file name %s", c.file_name);
  uint8_t key[16];
  int r = cloud_storage_start_notify(t, &c.av, c.slice_duration, c.md5, key);
  if (r == kKeyUpdated) {
    PR_NOTICE("encrypt key updated");
    std::memcpy(c.key, key, sizeof key);
    __update_md5_encrypt_key(c.key, c.md5);
    r = cloud_storage_start_notify(t, &c.av, c.slice_duration, c.md5, key);
    if (r != 0) {
      PR_ERR("fail to notify cloud start 2, ret %d", r);
      return r;
    }
  } else if (r != 0) {
    PR_ERR("fail to notify cloud start, ret %d", r);
    return r;
  }
  c.upload_state = 2;
  // The cloud answers again: a slice kept from before goes first.
  retry_held_slice();
  return 0;
}

int __update_group(uint32_t t) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (c.used) {
    PR_DEBUG("upload rest media buffer size %u to %s", c.used, c.file_name);
    if (put_buffer(c) == 0)
      c.last_upload = c.last_append;
    else
      hold_slice(c);  // the group's last slice waits for the store, as any other slice does
  } else if (c.last_append > c.last_upload) {
    // Only a frame of this group moves the end: one of an earlier group would end it before
    // it began.
    c.last_upload = c.last_append;
  }
  cloud_storage_stop_notify(c.group_start, c.last_upload);
  c.group_start = c.last_upload = c.slice_start = t;
  reset_group(c);
  name_slice(c, 0);
  uint8_t key[16];
  int r = cloud_storage_start_notify(t, &c.av, c.slice_duration, c.md5, key);
  if (r == kKeyUpdated) {
    PR_NOTICE("encrypt key updated");
    std::memcpy(c.key, key, sizeof key);
    __update_md5_encrypt_key(c.key, c.md5);
  } else if (r != 0) {
    PR_ERR("fail to notify cloud start, ret %d", r);
  }
  return r;
}

int __stop_cloud_storage(uint32_t end) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (c.used) {
    PR_DEBUG("upload rest media buffer size %u to %s", c.used, c.file_name);
    if (put_buffer(c) != 0) {
      PR_ERR("fail to upload media file");
      return -5;
    }
    c.used = 0;
    end = c.last_append;
    c.last_upload = end;
    retry_held_slice();
  } else if (end < c.last_upload) {
    // The caller passes the last video second, which stands still while audio goes on without
    // video: the group ends no earlier than what reached the store, and never before it began.
    end = c.last_upload;
  }
  c.upload_state = 4;
  cloud_storage_stop_notify(c.group_start, end);
  return 0;
}

int __upload_media_frame(IPC_MEDIA_FRAME_S* f) {
  CLOUD_STORAGE_CTX_S& c = ctx();
  if (!f || (!f->data && f->size) || !c.buf) return -2;
  const uint32_t secs = (uint32_t)(f->timestamp / 1000);
  PR_TRACE("upload frame type %u, timestamp %llu", f->type, (unsigned long long)f->timestamp);
  // The clock went back (set by hand or by a sync): the names would get a negative offset, so
  // the group ends here and a new one opens at the next I frame.
  const uint64_t last = f->type == E_AUDIO_FRAME ? c.last_audio_ms : c.last_video_ms;
  if (last && f->timestamp < last) {
    if (f->type != E_VIDEO_I_FRAME) {
      PR_WARN("frame time %llu went back, dropped", (unsigned long long)f->timestamp);
      return 0;
    }
    PR_NOTICE("time went back, new group");
    __update_group(secs);
    return kNewSlice;
  }
  // Older than the group (the reader starts at the last I frame before the group opened).
  if (secs < c.group_start) return 0;
  if (f->type == E_VIDEO_I_FRAME) {
    UNI_TM_S tm{};
    uni_get_local_tm_of(secs, &tm);
    if (tm.tm_min > 0) c.new_day = 0;
    if (tm.tm_hour == 0 && tm.tm_min == 0 && (uint32_t)tm.tm_sec <= c.slice_duration &&
        !c.new_day) {
      PR_NOTICE("new day start");
      __update_group(secs);
      c.new_day = 1;
      return kNewSlice;
    }
    if (secs - c.group_start >= kGroupMaxSecs) {
      PR_NOTICE("update group");
      __update_group(secs);
      return kNewSlice;
    }
    if (secs - c.slice_start >= c.slice_duration) {
      PR_DEBUG("update slice");
      const int r = __update_slice(secs);
      if (r != 0) {
        PR_ERR("fail to upload slice %d", r);
        return r;
      }
      return kNewSlice;
    }
  }
  const uint32_t size = f->type == E_VIDEO_PB_FRAME ? f->size : (f->size | 15) + 1;
  if ((uint64_t)c.used + size + kRoomSlack >= c.cap) {
    PR_WARN("memory insufficient to buffer data[%u + %u > %u]", c.used, size, c.cap);
    const int r = __update_slice(secs);
    if (r != 0) {
      PR_ERR("fail to upload slice %d", r);
      return r;
    }
    return kBufferFull;
  }
  return append(c, *f, secs);
}
