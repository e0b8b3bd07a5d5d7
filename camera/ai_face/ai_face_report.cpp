// Face detection reports: the two pictures encrypted into the "face" path of the object store,
// then the recognised or new face to the cloud; and the cloud's acquaintance list, whose sample
// pictures are downloaded for faces the store does not hold yet.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "camera/ai_face/ai_face.h"
#include "camera/ai_face/ai_face_internal.h"
#include "cloud/api/camera_api.h"
#include "cloud/api/signed_post.h"
#include "cloud/http/http_driver.h"
#include "cloud/log/log_seq.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"

namespace {

constexpr int kCaType = 8;
// A report that does not fit is refused with -1 and not sent cut off.
constexpr size_t kMsgMax = 512;
constexpr size_t kHostMax = 256;

// State shared by the report functions. The mutex is held only to copy values in or out or to
// create the log sequence, not during uploads, cloud requests or the picture callback. A slow
// transfer therefore does not block the other callers.
struct Reports {
  std::mutex mu;
  bool inited = false;
  AI_FACE_JPEG_CB jpeg_cb = nullptr;
  CLOUD_STORAGE_CFG_S cfg{};  // holds the store's secrets: never logged
  LOG_SEQ_S* seq = nullptr;   // lives for the process once made
};
Reports g_rep;

bool inited() {
  std::lock_guard lock(g_rep.mu);
  return g_rep.inited;
}

// Adds one step to the log sequence, or does nothing while no sequence exists. An error entry also
// closes the sequence, which is then reset for the next report. The pointer may be used after
// unlocking because the sequence is never released.
void seq_entry(uint8_t id, const char* text, bool error) {
  LOG_SEQ_S* s;
  {
    std::lock_guard lock(g_rep.mu);
    s = g_rep.seq;
  }
  if (!s) return;
  LOG_SEQ_DATA_S e{};
  e.id = id;
  e.type = LOG_SEQ_STR;
  // At most 16 characters of the text are kept, plus the terminator.
  std::snprintf(e.val.str, 17, "%s", text);
  if (!error) {
    insert_log_seq(s, &e);
    return;
  }
  insert_error_log_seq(s, &e);  // the callback posts the closed sequence
  reset_log_seq(s);
}

// Copies a text member of at most cap - 1 characters. 0; 1 absent (when optional); -803.
int copy_text(const cJSON* obj, const char* key, char* dst, size_t cap, bool required) {
  const cJSON* v = cJSON_GetObjectItem(obj, key);
  // A member of another type is treated like a missing one. In the optional case the result is 1
  // and dst stays as it was, so callers with optional members must test for a negative result, not
  // for nonzero.
  if (!cJSON_IsString(v)) {
    PR_ERR("fail to get value for key %s", key);
    return required ? -803 : 1;
  }
  // Too long is an error even for an optional member: with a cap of 128, 127 characters fit and
  // 128 give -803.
  if (std::strlen(v->valuestring) >= cap) {
    PR_ERR("invalid key value for key %s", key);
    return -803;
  }
  std::snprintf(dst, cap, "%s", v->valuestring);
  return 0;
}

int storage_config_get(CLOUD_STORAGE_CFG_S* cfg) {
  cJSON* res = nullptr;
  int r = http_ipc_ai_face_storage_config_get(&res);
  if (r != 0) {
    PR_ERR("get config fail, ret:%d", r);
    // A failed request may still have left a reply, so it is released here too; cJSON_Delete
    // accepts null.
    cJSON_Delete(res);
    return r;
  }
  if (!res) {
    PR_ERR("get config fail, result is null");
    return -803;
  }
  r = ai_face_parse_storage_config(res, cfg);
  cJSON_Delete(res);
  return r;
}

// The store path without its leading "/" (as the report names it).
std::string report_path(const CLOUD_STORAGE_CFG_S& cfg) {
  return cfg.face_path[0] ? std::string(cfg.face_path + 1) : std::string();
}

int upload_one(CLOUD_STORAGE_CFG_S* cfg, const char* name, const uint8_t* data, uint32_t size) {
  uint8_t* enc = nullptr;
  uint32_t enc_len = 0;
  // The picture is encrypted before it leaves the device. An encryption error is returned
  // unchanged, while an upload error is logged in the sequence and becomes -5.
  int r = cloud_encrypt_pic_with_random_iv(data, size, &enc, &enc_len, nullptr);
  if (r != 0) {
    PR_ERR("encrypt %s fail %d", name, r);
    return r;
  }
  r = cloud_put_data_to_file(cfg, "https", 4, name, "image/jpeg", enc, enc_len);
  std::free(enc);
  if (r != 0) {
    PR_ERR("fail to upload file %s", name);
    seq_entry(3, "upload_err", true);
    return -5;
  }
  return 0;
}

int upload_pics(CLOUD_STORAGE_CFG_S* cfg, const AI_FACE_DETECT_S* det, const char* face_name,
                const char* scene_name) {
  int r = upload_one(cfg, face_name, det->face_data, det->face_size);
  // The scene is sent only after the face has arrived. If it then fails, no report follows, but
  // the face picture already uploaded is not removed.
  if (r == 0) r = upload_one(cfg, scene_name, det->scene_data, det->scene_size);
  return r;
}

// A fresh configuration for one report (the store's tokens expire).
int report_config(CLOUD_STORAGE_CFG_S* cfg) {
  // Whatever went wrong while refreshing, the caller sees -5; the detailed code appears only in
  // the log of the update itself.
  if (vexo_ipc_ai_face_update_path() != 0) {
    PR_ERR("update_path_flag have not finish");
    seq_entry(1, "config_err", true);
    return -5;
  }
  // The caller gets its own copy, so a refresh by another thread cannot change the configuration
  // in the middle of an upload. The caller also has to wipe that copy.
  std::lock_guard lock(g_rep.mu);
  *cfg = g_rep.cfg;
  return 0;
}

bool valid_detection(const AI_FACE_DETECT_S* d) {
  return d && d->face_data && d->face_size && d->scene_data && d->scene_size;
}

void wipe(CLOUD_STORAGE_CFG_S* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
}

}  // namespace

// Called when an error entry closes the sequence: turns it into text and posts it to the log
// service. It takes no lock of its own.
extern "C" void log_ai_face_detect_err_log_seq_cb(LOG_SEQ_S* s, uint32_t, uint8_t) {
  char* text = nullptr;
  if (!s || make_log_seq_string(s, &text) != 0 || !text) {
    PR_ERR("err log is NULL");
    return;
  }
  const uint16_t id = log_serv_get_msgid();
  // A message id of 0xFFFF means that none is available, and nothing is posted. The length
  // includes the terminator, so the receiver gets a complete string.
  const int r = id == 0xFFFF
                    ? -1
                    : cmmod_post_msg_copy(id, text, static_cast<uint32_t>(std::strlen(text) + 1));
  if (r != 0) PR_ERR("post ai_face log seq fail %d", r);
  // The post made its own copy, so the text can be released at once, whether or not posting
  // worked.
  Free(text);
}

int ai_face_parse_storage_config(const cJSON* result, CLOUD_STORAGE_CFG_S* cfg) {
  if (!result || !cfg) return -2;
  // No order (or an expired one) comes as an error code inside the result.
  const cJSON* err = cJSON_GetObjectItem(result, "errorCode");
  if (err) {
    PR_ERR("errorCode:%s", cJSON_IsString(err) ? err->valuestring : "");
    return __httpc_parse_storage_err_code(cJSON_IsString(err) ? err->valuestring : nullptr);
  }
  // Values are gathered in a local copy, so cfg changes only when the whole reply is valid.
  CLOUD_STORAGE_CFG_S c{};
  int r = copy_text(result, "token", c.token, sizeof c.token, true);
  if (r != 0) return r;
  // Maps reply members to their place in the structure. The loop below writes up to 128 bytes
  // through each offset, so a field added here must be a character array of at least that size.
  static const struct {
    const char* key;
    size_t off;
  } kKeys[] = {
      {"ak", offsetof(CLOUD_STORAGE_CFG_S, ak)},
      {"sk", offsetof(CLOUD_STORAGE_CFG_S, sk)},
      {"expiration", offsetof(CLOUD_STORAGE_CFG_S, expiration)},
      {"bucket", offsetof(CLOUD_STORAGE_CFG_S, bucket)},
      {"endpoint", offsetof(CLOUD_STORAGE_CFG_S, endpoint)},
      {"region", offsetof(CLOUD_STORAGE_CFG_S, region)},
      {"provider", offsetof(CLOUD_STORAGE_CFG_S, provider)},
      {"mode", offsetof(CLOUD_STORAGE_CFG_S, mode)},
  };
  for (const auto& k : kKeys) {
    // The expiration may come as a number.
    const cJSON* v = cJSON_GetObjectItem(result, k.key);
    char* dst = reinterpret_cast<char*>(&c) + k.off;
    if (cJSON_IsNumber(v)) {
      // Written without exponent or fraction, so 1.5e9 becomes "1500000000". This applies to every
      // member of the table, not just the expiration.
      std::snprintf(dst, 128, "%.0f", v->valuedouble);
      continue;
    }
    // Only negative results stop the parse. An absent member gives 1 and its field stays empty
    // from the initialisation above.
    if ((r = copy_text(result, k.key, dst, 128, false)) < 0) return r;
  }
  const cJSON* pc = cJSON_GetObjectItem(result, "pathConfig");
  // The "pathConfig" object may be absent, leaving the face path empty, but once it is present it
  // must hold a valid "face" text.
  if (pc && (r = copy_text(pc, "face", c.face_path, sizeof c.face_path, true)) != 0) {
    PR_ERR("invalid key value for key path");
    return -803;
  }
  *cfg = c;
  wipe(&c);
  return 0;
}

int ai_face_parse_acquaintance(const cJSON* item, AI_FACE_DOWNLOAD_PARA_S* para) {
  if (!item || !para) return -1;
  // Filled locally first, so para is untouched when an entry is refused.
  AI_FACE_DOWNLOAD_PARA_S p{};
  if (copy_text(item, "path", p.url, sizeof p.url, true) != 0) {
    PR_ERR("cur path error");
    return -1;
  }
  // The query part of the URL may carry access tokens, so the log stops at "?" and adds only the
  // total length.
  PR_DEBUG("path: %.*s len:%zu", static_cast<int>(std::strcspn(p.url, "?")), p.url,
           std::strlen(p.url));
  const cJSON* id = cJSON_GetObjectItem(item, "id");
  // The range is tested while the value is still a double, because converting one that does not
  // fit into 32 bits is undefined. A fraction is cut off: 7.9 becomes 7.
  if (!cJSON_IsNumber(id) || id->valuedouble < 0 || id->valuedouble > 4294967295.0) {
    PR_ERR("cur id error");
    return -1;
  }
  p.face_id = static_cast<uint32_t>(id->valuedouble);
  // The member must be present, but its value is not used. Whether the picture gets decrypted
  // depends on a non-empty "key" below.
  if (!cJSON_GetObjectItem(item, "encryption")) {
    PR_ERR("cur encryption error");
    return -1;
  }
  const cJSON* key = cJSON_GetObjectItem(item, "key");
  if (cJSON_IsString(key) && key->valuestring[0]) {
    // Exactly 16 characters are accepted. The 17th byte stays zero from the initialisation and
    // terminates the key.
    if (std::strlen(key->valuestring) != 16) {
      PR_ERR("cur key error");
      return -1;
    }
    std::memcpy(p.key, key->valuestring, 16);
    p.encrypt = 1;
  }
  PR_DEBUG("face_download_para.encrypt %d", p.encrypt);
  *para = p;
  return 0;
}

int vexo_ipc_ai_face_detect_log_init(void) {
  std::lock_guard lock(g_rep.mu);
  // Repeated calls keep the existing sequence. After a failure the pointer is null again, so a
  // later call can retry.
  if (g_rep.seq) return 0;
  const int r = create_log_seq("ai_face", log_ai_face_detect_err_log_seq_cb, &g_rep.seq);
  if (r != 0) {
    PR_ERR("create log seq <http> fail..%d", r);
    g_rep.seq = nullptr;
  }
  return r;
}

int vexo_ipc_ai_face_detect_storage_init(IPC_LOCAL_AI_DATA_SYNC_CB sync_cb, AI_FACE_JPEG_CB cb) {
  // The log sequence comes first: if it cannot be made, no hook is registered and the reports stay
  // uninitialised. Calling again later simply replaces both callbacks.
  const int r = vexo_ipc_ai_face_detect_log_init();
  if (r != 0) return r;
  vexo_ipc_set_local_ai_data_sync_cb(sync_cb);
  std::lock_guard lock(g_rep.mu);
  g_rep.jpeg_cb = cb;
  g_rep.inited = true;
  return 0;
}

int vexo_ipc_ai_face_update_path(void) {
  CLOUD_STORAGE_CFG_S cfg{};
  int r = storage_config_get(&cfg);
  if (r != 0) {
    // -2002 means there is no order, an ordinary state and not a failure, so it is passed on
    // without an error line.
    if (r != -2002) PR_ERR("fail to get ai detect config ret %d", r);
    wipe(&cfg);
    return r;
  }
  // The store is addressed as "bucket.endpoint". The parser lets at most 127 characters through
  // for each, so the joined name has at most 255 characters and its terminator.
  char host[2 * sizeof cfg.bucket + 2];
  std::snprintf(host, sizeof host, "%s.%s", cfg.bucket, cfg.endpoint);
  // The host's certificate is obtained before the configuration is published. If that fails, the
  // previous shared configuration stays as it was.
  r = cloud_require_new_ca(host, kCaType);
  if (r != 0) {
    PR_ERR("update ai detect config fail");
    wipe(&cfg);
    return r;
  }
  std::lock_guard lock(g_rep.mu);
  g_rep.cfg = cfg;
  wipe(&cfg);
  return 0;
}

int vexo_ipc_ai_face_signed_report(const AI_FACE_DETECT_S* det) {
  if (!inited()) return OPRT_LOCAL_AI_FACE_NOT_INIT;
  if (!valid_detection(det)) {
    PR_ERR("detection param is null");
    return -1;
  }
  CLOUD_STORAGE_CFG_S cfg{};
  int r = report_config(&cfg);
  if (r != 0) return r;
  char face[32], scene[32], msg[kMsgMax];
  // One timestamp serves both names, so the face and scene pictures of a report can be matched.
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  std::snprintf(face, sizeof face, "face_%lu.jpg", now);
  std::snprintf(scene, sizeof scene, "scene_%lu.jpg", now);
  r = upload_pics(&cfg, det, face, scene);
  // The path must be taken before the configuration is wiped, as the message below still needs it.
  const std::string path = report_path(cfg);
  wipe(&cfg);
  if (r != 0) return r;
  const int n =
      std::snprintf(msg, sizeof msg,
                    "{\"v\":0,\"face\":\"%s/%s\",\"scene\":\"%s/%s\",\"sampleVersion\":%d,"
                    "\"faceId\":%u}",
                    path.c_str(), face, path.c_str(), scene, 0, det->face_id);
  // snprintf returns the length it would have needed, so 511 still fits and 512 or more means the
  // JSON was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof msg) return -1;
  cJSON* res = nullptr;
  // The first argument selects the cloud operation: 0 fetches the acquaintance list, 1 reports a
  // recognised face, 2 a new one.
  r = http_ipc_ai_face_op(1, msg, &res);
  cJSON_Delete(res);
  if (r != 0) {
    PR_ERR("face report fail %d", r);
    seq_entry(4, "report_err", true);
  }
  PR_DEBUG("face_signed_report end");
  return r;
}

int vexo_ipc_ai_face_new_report(const AI_FACE_DETECT_S* det, uint32_t* face_id) {
  if (!inited()) return OPRT_LOCAL_AI_FACE_NOT_INIT;
  if (!face_id) {
    PR_ERR("face_id param is null");
    return -1;
  }
  if (!valid_detection(det)) {
    PR_ERR("detection param is null");
    return -1;
  }
  CLOUD_STORAGE_CFG_S cfg{};
  int r = report_config(&cfg);
  if (r != 0) return r;
  char face[32], scene[32], msg[kMsgMax];
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  std::snprintf(face, sizeof face, "face_%lu.jpg", now);
  std::snprintf(scene, sizeof scene, "scene_%lu.jpg", now);
  const std::string path = report_path(cfg);
  // The message is built before the upload here, so a path too long for it fails before any
  // picture is sent.
  const int n = std::snprintf(
      msg, sizeof msg,
      "{\"angle\":%d,\"v\":0,\"face\":\"%s/%s\",\"scene\":\"%s/%s\",\"scores\":\"%u\","
      "\"feature\":\"%d\",\"sampleVersion\":%d}",
      0, path.c_str(), face, path.c_str(), scene, det->scores, 10, 0);
  if (n < 0 || static_cast<size_t>(n) >= sizeof msg) {
    wipe(&cfg);
    return -1;
  }
  r = upload_pics(&cfg, det, face, scene);
  wipe(&cfg);
  if (r != 0) return r;
  cJSON* res = nullptr;
  r = http_ipc_ai_face_op(2, msg, &res);
  if (r == 0) {
    // The reply is the new face's id.
    if (cJSON_IsNumber(res) && res->valuedouble >= 0 && res->valuedouble <= 4294967295.0) {
      *face_id = static_cast<uint32_t>(res->valuedouble);
      PR_DEBUG("vexo_ipc_ai_face_new_report id:%u", *face_id);
    } else {
      // The request itself succeeded, so no entry goes into the log sequence. The caller gets -803
      // and its face_id is not changed.
      PR_ERR("new face reply holds no id");
      r = -803;
    }
  } else {
    seq_entry(4, "report_err", true);
  }
  cJSON_Delete(res);
  PR_DEBUG("face_new_report end");
  return r;
}

int vexo_ipc_ai_face_download_pic(const AI_FACE_DOWNLOAD_PARA_S* para) {
  if (!para) return -1;
  // Only https: the host's certificate is what the download is checked against.
  static const char kScheme[] = "https://";
  const char* url = para->url;
  if (std::strncmp(url, kScheme, sizeof kScheme - 1) != 0) {
    PR_ERR("picture url is not https");
    return -1;
  }
  const char* host_start = url + sizeof kScheme - 1;
  // The host ends at the first "/" or "?": from "pics/a.jpg?t=1" after the scheme, "pics" remains.
  // A port, if given, stays part of it.
  const size_t host_len = std::strcspn(host_start, "/?");
  if (host_len == 0 || host_len > kHostMax) {
    PR_ERR("picture url host invalid");
    return -1;
  }
  const std::string host(host_start, host_len);
  // The structure contains the whole 131072-byte picture, so both areas go on the heap and not on
  // the stack. The nothrow form turns a lack of memory into -1 instead of an exception.
  std::unique_ptr<AI_FACE_PIC_S> pic(new (std::nothrow) AI_FACE_PIC_S{});
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[AI_FACE_PIC_MAX]);
  if (!pic || !buf) {
    PR_ERR("Malloc failed!");
    return -1;
  }
  int r = cloud_require_new_ca(host.c_str(), kCaType);
  if (r != 0) {
    PR_ERR("downlaod file fails %d %s", r, host.c_str());
    return r;
  }
  HTTP_PIC_S hp{};
  hp.buf = buf.get();
  // On entry the size is the room in the buffer; after the download it is read back as the number
  // of bytes received.
  hp.size = AI_FACE_PIC_MAX;
  r = http_get_pic(url, &hp);
  if (r != 0) {
    PR_ERR("download file fails %d %s", r, host.c_str());
    return r;
  }
  // Clamped to the buffer size, so neither the copy nor the decryption can read past the buffer.
  const uint32_t got = std::min<uint32_t>(hp.size, AI_FACE_PIC_MAX);
  if (para->encrypt) {
    // The plain picture is shorter than the encrypted one, so it fits the same area.
    char key[17] = {};
    // The extra zero byte makes the 16 key characters a terminated string.
    std::memcpy(key, para->key, 16);
    r = cloud_decrypt_pic_with_random_iv(buf.get(), got, pic->jpeg, &pic->len, key);
    std::memset(key, 0, sizeof key);
    if (r != 0) {
      PR_ERR("decrypt face picture fail %d", r);
      return r;
    }
  } else {
    std::memcpy(pic->jpeg, buf.get(), got);
    pic->len = got;
  }
  pic->face_id = para->face_id;
  AI_FACE_JPEG_CB cb;
  {
    std::lock_guard lock(g_rep.mu);
    cb = g_rep.jpeg_cb;
  }
  // Called without the mutex, so the callback may use this module again without a deadlock. The
  // picture is released when this function returns, so the callback must copy what it wants to
  // keep.
  if (cb) cb(pic.get());
  return 0;
}

int vexo_ipc_ai_face_update_cloud_face(void) {
  if (!inited()) return OPRT_LOCAL_AI_FACE_NOT_INIT;
  PR_DEBUG("vexo_ipc_ai_face_get_all_url");
  cJSON* res = nullptr;
  int r = http_ipc_ai_face_op(0, nullptr, &res);
  if (r != 0) {
    // A reply can exist even when the request failed; the log tells the two cases apart and the
    // reply is released in both.
    PR_ERR(res ? "http fail" : "vexo_ipc_ai_face_get_all_url fail");
    cJSON_Delete(res);
    return r;
  }
  const cJSON* list = cJSON_GetObjectItem(res, "acquaintance");
  // Also catches a successful request without a reply, since cJSON treats null as no array.
  if (!cJSON_IsArray(list)) {
    PR_ERR("acquaintance is error");
    cJSON_Delete(res);
    return -1;
  }
  int seq = 0;
  const cJSON* item;
  cJSON_ArrayForEach(item, list) {
    PR_DEBUG("get child seq:%d", seq++);
    AI_FACE_DOWNLOAD_PARA_S para{};
    // A bad entry is skipped and does not stop the others. A failed download is likewise only
    // logged, so the function still returns 0.
    if (ai_face_parse_acquaintance(item, &para) != 0) continue;
    // Nothing here adds the face to the store. Until the features are stored under this id, each
    // call downloads the picture again.
    if (ai_face_db_has(para.face_id)) {
      PR_DEBUG("(access(base,F_OK)) == 0  face_id = %u ", para.face_id);
      continue;
    }
    PR_DEBUG("(access(base,F_OK)) != 0  face_id = %u ", para.face_id);
    if (vexo_ipc_ai_face_download_pic(&para) != 0) PR_ERR("vexo_ipc_ai_face_pic_download failed!");
    std::memset(para.key, 0, sizeof para.key);
  }
  cJSON_Delete(res);
  return 0;
}

void ai_face_reset_for_tests(void) {
  // This takes and releases the store's own mutex before the reports' mutex is locked, so the two
  // are not held together.
  ai_face_db_reset();
  std::lock_guard lock(g_rep.mu);
  // The log sequence is kept, so a later init uses it again and does not create a second one.
  g_rep.inited = false;
  g_rep.jpeg_cb = nullptr;
  wipe(&g_rep.cfg);
}
