// Face recognition's storage: an encrypted feature file per known face, reports of recognised
// and new faces with their pictures, and the cloud's list of known faces (acquaintances).
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "camera/mqtt/camera_protocols.h"
#include "cloud/upload/cloud_storage.h"

#define OPRT_LOCAL_AI_FACE_NOT_INIT (-2013)
#define OPRT_LOCAL_AI_FACE_LEN_ERR (-2014)

extern "C" {

// One detection handed in by the application.
typedef struct {
  uint32_t scores;
  uint32_t face_id;
  const uint8_t* face_data;  // JPEG
  uint32_t face_size;
  const uint8_t* scene_data;  // JPEG
  uint32_t scene_size;
} AI_FACE_DETECT_S;

enum { AI_FACE_PIC_MAX = 131072, AI_FACE_ID_MAX = 15, AI_FACE_PATH_MAX = 120 };

typedef struct {
  uint32_t face_id;
  char url[1024];
  char key[17];
  uint32_t encrypt;
} AI_FACE_DOWNLOAD_PARA_S;

// Handed to the picture callback: a known face's sample picture.
typedef struct {
  uint32_t face_id;
  uint8_t jpeg[AI_FACE_PIC_MAX];
  uint32_t len;
} AI_FACE_PIC_S;

typedef void (*AI_FACE_JPEG_CB)(const AI_FACE_PIC_S* pic);

// The face store. A face id is 1..15 characters, without "/" and not beginning with ".".
// 0; -1 bad arguments; -7 directory cannot be created; the activation record's read error.
int vexo_ipc_ai_face_db_init(const char* path, int feature_len);
// 0; -2013 not inited; -1 bad arguments; the encryption's error; -7 not written (the previous
// file, if any, is kept).
int vexo_ipc_ai_face_db_add(const char* face_id, const uint8_t* data);
// 0 (also when there is no such face); -2013; -1 bad id.
int vexo_ipc_ai_face_db_delete(const char* face_id);
// 0; -2013; -1 bad arguments; -7 no such file; -2014 wrong length; the decryption's error.
int vexo_ipc_ai_face_db_read(const char* face_id, uint8_t* out);
// Copies the store directory (128 bytes). 0; -1 no output; -2013.
int vexo_ipc_ai_face_get_db_path(char* out);

// The reports: registers the sync hook as the handler of MQTT 304 and keeps the picture
// callback. 0 or the log sequence's error.
int vexo_ipc_ai_face_detect_storage_init(IPC_LOCAL_AI_DATA_SYNC_CB sync_cb, AI_FACE_JPEG_CB cb);
int vexo_ipc_ai_face_detect_log_init(void);
// Fetches the "FaceDetect" store configuration and its certificate. 0; -2002 no order; else the
// configuration's or certificate's error.
int vexo_ipc_ai_face_update_path(void);
// Recognised face: both pictures uploaded, then the report. 0; -2013; -5; the report's error.
int vexo_ipc_ai_face_signed_report(const AI_FACE_DETECT_S* det);
// New face: the same; the cloud's answer is the new face id. 0; -2013; -1 no output; -5.
int vexo_ipc_ai_face_new_report(const AI_FACE_DETECT_S* det, uint32_t* face_id);
// Downloads the sample picture of every acquaintance not in the store yet and hands it to the
// picture callback. 0; -1 no list; -2013; the request's error.
int vexo_ipc_ai_face_update_cloud_face(void);
// One sample picture. 0; -1 no memory or a URL that is not https; the certificate's, download's
// or decryption's error.
int vexo_ipc_ai_face_download_pic(const AI_FACE_DOWNLOAD_PARA_S* para);

}  // extern "C"

// The store configuration's reply into cfg: "token" required, the store's keys and the "face"
// path. 0; -803 missing or too long.
int ai_face_parse_storage_config(const cJSON* result, CLOUD_STORAGE_CFG_S* cfg);
// One acquaintance of the cloud's list. 0; -1 a member missing or out of range.
int ai_face_parse_acquaintance(const cJSON* item, AI_FACE_DOWNLOAD_PARA_S* para);
// Tests: forget both halves' state.
void ai_face_reset_for_tests(void);
