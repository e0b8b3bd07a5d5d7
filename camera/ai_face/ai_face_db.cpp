// The face store: one file per face id in the store directory, holding the feature bytes under
// AES-128-ECB with PKCS#7 and the gateway's local key (the on-disk format).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto/aes_helpers.h"
#include "base/log/log.h"
#include "camera/ai_face/ai_face.h"
#include "camera/ai_face/ai_face_internal.h"
#include "cloud/records/gw_records.h"

// The store's state kept under the names the device's tools read; guarded by the store mutex.
extern "C" {
// Set as the last step of init, once key, path and feature length are all in place. The store's
// functions test it after taking the mutex.
int s_db_init_flag = 0;
// Length of the plain features in bytes, the same for every face. Files stored under another
// length are answered with -2014 on reading.
uint32_t s_face_feature_dn_len = 0;
uint8_t s_encrypt_key[16] = {};  // never logged
}

namespace {

struct FaceDb {
  std::mutex mu;
  // Holds the longest accepted path, 120 characters, and its terminator.
  char path[128] = {};
};
FaceDb g_db;

// An id names a file inside the store directory: nothing that could lead out of it.
bool valid_id(const char* id) {
  if (!id) return false;
  // The scan stops after 16 characters, so an overlong id is refused without reading further, and
  // strchr runs only on an id known to end. Refusing a leading dot rules out "." and ".." and also
  // keeps ids apart from the hidden temporary files.
  const size_t n = strnlen(id, AI_FACE_ID_MAX + 1);
  return n >= 1 && n <= AI_FACE_ID_MAX && id[0] != '.' && !std::strchr(id, '/');
}

std::string file_of(const char* id) {
  // Reads the shared path, so the caller must hold the store mutex.
  return std::string(g_db.path) + "/" + id;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  // A short write continues with the rest and an interrupted one is repeated. A return of 0 counts
  // as failure, since retrying it could loop forever.
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Written beside the face file and renamed over it, so a failed write keeps the old features.
int write_file(const std::string& path, const uint8_t* data, uint32_t len) {
  // For a face file "faces/12" the temporary name is "faces/.12.tmp". Being in the same directory,
  // it is on the same file system, which rename needs to replace the old file in one step. The
  // name is fixed per face, so the callers' mutex is what keeps two writers off it.
  const std::string tmp =
      path.substr(0, path.rfind('/') + 1) + "." + path.substr(path.rfind('/') + 1) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    PR_ERR("open fail");
    return -7;
  }
  const bool ok = write_all(fd, data, len) && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when writing
  // failed. The rename is reached only after the data has been written, synced and closed.
  if (::close(fd) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    PR_ERR("write %s fail, errno %d", path.c_str(), errno);
    ::unlink(tmp.c_str());
    return -7;
  }
  return 0;
}

}  // namespace

int vexo_ipc_ai_face_db_init(const char* path, int feature_len) {
  if (!path || feature_len <= 0) {
    PR_ERR("pPath error");
    return -1;
  }
  if (std::strlen(path) > AI_FACE_PATH_MAX) {
    PR_ERR("path %.120s featureLen %d invalid", path, feature_len);
    return -1;
  }
  std::lock_guard lock(g_db.mu);
  struct stat st {};
  // A path that exists but is no directory also lands here, and mkdir then fails with -7. Only the
  // last path component is created, so the parent must exist.
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    PR_NOTICE("Open dir failed...mkdir %s", path);
    if (::mkdir(path, 0755) != 0) {
      PR_ERR("mkdir error");
      return -7;
    }
    PR_NOTICE("mkdir ok");
  }
  GW_ACTV_IF_S ai{};
  // Nothing shared has changed up to here, so a failure leaves an earlier successful init in
  // force.
  const int r = wd_gw_actv_if_read(&ai);
  if (r != 0) {
    PR_ERR("wd_gw_actv_if_read fail:%d", r);
    return r;
  }
  std::memcpy(s_encrypt_key, ai.lckey, sizeof s_encrypt_key);
  std::memset(&ai, 0, sizeof ai);
  PR_DEBUG("face store key taken from the activation record");
  std::snprintf(g_db.path, sizeof g_db.path, "%s", path);
  s_face_feature_dn_len = static_cast<uint32_t>(feature_len);
  s_db_init_flag = 1;
  return 0;
}

// No length is passed: data must hold as many bytes as the feature length given to init.
int vexo_ipc_ai_face_db_add(const char* face_id, const uint8_t* data) {
  std::lock_guard lock(g_db.mu);
  if (!s_db_init_flag) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (!valid_id(face_id) || !data) {
    PR_ERR("pFace_id pData error");
    return -1;
  }
  uint8_t* enc = nullptr;
  uint32_t enc_len = 0;
  // PKCS#7 always adds 1 to 16 bytes, so 512 feature bytes become 528 in the file.
  const int r = aes128_ecb_encode(data, s_face_feature_dn_len, &enc, &enc_len, s_encrypt_key);
  if (r != 0) {
    PR_ERR("aes128_ecb_encode fail:%d", r);
    return r;
  }
  const std::string file = file_of(face_id);
  PR_DEBUG("%s encoded_data_len %d", file.c_str(), enc_len);
  const int w = write_file(file, enc, enc_len);
  aes128_free_data(enc);
  return w;
}

int vexo_ipc_ai_face_db_delete(const char* face_id) {
  std::lock_guard lock(g_db.mu);
  if (!s_db_init_flag) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (!valid_id(face_id)) {
    PR_ERR("pFace_id error");
    return -1;
  }
  const std::string file = file_of(face_id);
  PR_DEBUG("%s", file.c_str());
  if (::access(file.c_str(), F_OK) != 0) {
    PR_DEBUG("(access(base,F_OK)) != 0 ");
    return 0;
  }
  if (std::remove(file.c_str()) == 0)
    PR_NOTICE("qzcam_ai_face_cfg_func delete ok face_id = %s ", face_id);
  else
    PR_ERR("qzcam_ai_face_cfg_func delete failed, face_id = %s ", face_id);
  return 0;
}

int vexo_ipc_ai_face_db_read(const char* face_id, uint8_t* out) {
  std::lock_guard lock(g_db.mu);
  if (!s_db_init_flag) {
    PR_ERR("OPRT_LOCAL_AI_FACE_NOT_INIT");
    return OPRT_LOCAL_AI_FACE_NOT_INIT;
  }
  if (!valid_id(face_id) || !out) {
    PR_ERR("pFace_id pData error");
    return -1;
  }
  const std::string file = file_of(face_id);
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) {
    PR_ERR("open %s fail", file.c_str());
    return -7;
  }
  // A feature file is the padded feature length; anything longer is not one of ours.
  const size_t cap = s_face_feature_dn_len + 16;
  // One byte more than the limit is requested so that an oversized file shows itself. For 512
  // features the limit is 528, and a read of 529 bytes is refused.
  std::vector<uint8_t> buf(cap + 1);
  const size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  if (n == 0 || n > cap) {
    PR_ERR("decode feature len error");
    return OPRT_LOCAL_AI_FACE_LEN_ERR;
  }
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  const int r =
      aes128_ecb_decode(buf.data(), static_cast<uint32_t>(n), &plain, &plain_len, s_encrypt_key);
  if (r != 0) {
    PR_ERR("aes128_ecb_decode fail. %d", r);
    return r;
  }
  const int len = aes128_unpad_len(plain, plain_len);
  int result = 0;
  // A negative length means broken padding. Since the length must match exactly, out receives
  // either the full feature length or nothing, and the caller must provide that much room.
  if (len < 0 || static_cast<uint32_t>(len) != s_face_feature_dn_len) {
    PR_ERR("decode feature len error");
    result = OPRT_LOCAL_AI_FACE_LEN_ERR;
  } else {
    std::memcpy(out, plain, s_face_feature_dn_len);
  }
  // Runs for good and refused data alike, and must come before the buffer is released.
  std::memset(plain, 0, plain_len);
  aes128_free_data(plain);
  return result;
}

int vexo_ipc_ai_face_get_db_path(char* out) {
  if (!out) return -1;
  std::lock_guard lock(g_db.mu);
  if (!s_db_init_flag) return OPRT_LOCAL_AI_FACE_NOT_INIT;
  std::memcpy(out, g_db.path, sizeof g_db.path);
  return 0;
}

bool ai_face_db_has(uint32_t face_id) {
  std::lock_guard lock(g_db.mu);
  char name[16];
  // The file name is the plain decimal form, at most 10 digits. A face stored as "007" is
  // therefore not found by the number 7.
  std::snprintf(name, sizeof name, "%u", face_id);
  return s_db_init_flag && ::access(file_of(name).c_str(), F_OK) == 0;
}

// Forgets only the state in memory; the face files stay on disk and can be read again after an
// init with the same key, path and length.
void ai_face_db_reset(void) {
  std::lock_guard lock(g_db.mu);
  std::memset(s_encrypt_key, 0, sizeof s_encrypt_key);
  g_db.path[0] = 0;
  s_face_feature_dn_len = 0;
  s_db_init_flag = 0;
}
