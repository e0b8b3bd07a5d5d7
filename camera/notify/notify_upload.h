// Object-store uploads of notification content: the notification store's configuration, one
// item's upload (pictures encrypted with a fresh key), the message's file list, and the doorbell
// picture's presigned download URL.
#pragma once

#include <cstdint>
#include <string>

#include "base/time/calendar.h"
#include "camera/notify/notify.h"
#include "cloud/upload/cloud_storage.h"

#define NOTIFY_ERR_CONFIG (-1100)
#define NOTIFY_ERR_PUT (-1102)
#define NOTIFY_ERR_PACK (-1103)
#define NOTIFY_ERR_NOT_ALLOWED (-4)

// msg_type bits of the configuration: what may be uploaded.
#define NOTIFY_MSG_PICTURE 1u
#define NOTIFY_MSG_AUDIO 2u
#define NOTIFY_MSG_VIDEO 4u

extern "C" {

// Percent-encodes in (letters, digits, "_.-~" kept, everything else %XX upper case); out must hold
// 3 bytes per input byte and a NUL. 0; -1 when in has more than max characters (out then holds
// what was encoded up to there); -2 missing argument.
int __url_encode(char* out, const char* in, uint32_t max);
// Loads the configuration when none is held, it is 600 s old, it has expired, or the last upload
// failed; then the store's certificate. 0, or the configuration's or certificate's error.
int __content_check_init(void);
uint32_t notification_cfg_is_inited(void);
// 16 characters of "0123456789abcdef" from the kernel's CSPRNG (no terminating NUL).
void __gen_random_key16(char key[16]);
// Appends the last upload's object path (and key, when given) to the message. 0; -1 no message.
int __message_pack(const char* key, NOTIFICATION_MESSAGE_S* msg);
// One picture as "<time>.<suffix>", encrypted with a fresh key when encrypt is set. 0; -2 bad
// input; -1100 configuration; the encryption's error; -1102 upload; -1103 packing.
int notification_content_upload_from_buffer(uint32_t time, const char* suffix, const uint8_t* data,
                                            uint32_t len, int encrypt, NOTIFICATION_MESSAGE_S* msg);
// One item of a generic notification: pictures always encrypted with a fresh key, media and audio
// sent as given with the caller's key; -4 when the store's msg_type does not allow the kind.
int notification_content_upload_from_buffer_generic(uint32_t time, const char* suffix,
                                                    const uint8_t* data, uint32_t len,
                                                    const char* key, NOTIFICATION_MESSAGE_S* msg);
// The 64 lower-case hex digits of the SigV4 query signature of the last upload's object.
int __s3_presigned_url_build(const UNI_TM_S* utc, const CLOUD_STORAGE_CFG_S* cfg,
                             const char* method, const char* v, char out[65]);
// Reports the last upload's presigned download URL (valid 60 s) as raw data point dp.
int notification_snapshot_message_upload(uint8_t dp, NOTIFICATION_MESSAGE_S* msg, uint32_t timeout);

}  // extern "C"

// The presigned GET URL of the configuration's last object at utc_now (s3, azure, or OSS style).
std::string notify_presigned_url(const CLOUD_STORAGE_CFG_S* cfg, uint32_t utc_now);
// Tests: forget the held configuration; read it.
void notify_cfg_forget(void);
CLOUD_STORAGE_CFG_S notify_cfg_copy(void);
