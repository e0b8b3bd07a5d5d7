// Object-store uploads for notifications: the notification store's configuration, one item's
// upload and its place in the message, and the doorbell picture's presigned download URL.
#include "camera/notify/notify_upload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "camera/notify/notify_log.h"
#include "camera/notify/notify_message.h"
#include "cloud/port/sdk_port.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/upload/object_store_sign.h"

namespace {

constexpr uint32_t kReuseSecs = 600;    // a configuration serves 10 minutes at most
constexpr uint32_t kUrlValidSecs = 60;  // presigned URLs
constexpr int kDetectPath = 2;
constexpr int kCaKind = 2;
// Exactly 16 characters, so that 4 random bits pick one.
constexpr const char* kKeyAlphabet = "0123456789abcdef";

// Entries of the "notify" sequence written here.
constexpr uint8_t kSeqUrl = 13, kSeqUpload = 210, kSeqConfig = 211, kSeqAge = 212;
constexpr uint8_t kSeqGenericUpload = 215, kSeqGenericKind = 216;

// The one configuration held for the process, guarded by g_ctl_mu. Besides the credentials,
// cfg.obj_key names the last uploaded object, which packing and the presigned URL read.
struct NotificationCtl {
  uint32_t inited = 0;
  uint32_t load_time = 0;
  bool stale = false;  // an upload failed since the load: load again before the next
  CLOUD_STORAGE_CFG_S cfg{};
};

// Notifications hold notify_mutex around an upload and its report; this lock keeps the
// configuration whole for any other caller as well.
std::recursive_mutex g_ctl_mu;
NotificationCtl g_notification_ctl;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

std::string url_encode(const char* in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that values from 0x80 up index the hex table correctly; '/'
  // (0x2F) becomes "%2F".
  for (const unsigned char* p = (const unsigned char*)in; *p; ++p) {
    if (is_unreserved(*p)) {
      out += (char)*p;
    } else {
      out += '%';
      out += hex[*p >> 4];
      out += hex[*p & 15];
    }
  }
  return out;
}

// The configuration's "expiration" as POSIX seconds (milliseconds are taken too); 0 when it is
// not a number.
uint32_t expiration_of(const CLOUD_STORAGE_CFG_S& cfg) {
  const char* e = cfg.expiration;
  if (!*e) return 0;
  char* end = nullptr;
  unsigned long long v = strtoull(e, &end, 10);
  // Trailing text, as in a written-out date, makes the whole value count as unknown.
  if (*end || v == 0) return 0;
  // Larger values are taken as milliseconds: 1700000000000 becomes 1700000000, while 1700000000
  // stays as it is.
  if (v > 100000000000ull) v /= 1000;
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
}

bool cfg_usable(const NotificationCtl& c, uint32_t now) {
  if (!c.inited || c.stale) return false;
  // A clock set back before the load time forces a reload, and testing that first keeps the
  // unsigned subtraction from wrapping. An age of 599 s still serves, 600 s does not.
  if (now < c.load_time || now - c.load_time >= kReuseSecs) return false;
  uint32_t exp = expiration_of(c.cfg);
  // With no known expiration the age limit above decides alone.
  return exp == 0 || now < exp;
}

// Azure hosts start with ak and the endpoint brings its own dot: "acct" and ".host" give
// "acct.host". Other stores put the bucket first: "pics" and "host" give "pics.host".
std::string store_host(const CLOUD_STORAGE_CFG_S& cfg) {
  if (!strcmp(cfg.provider, "azure")) return std::string(cfg.ak) + cfg.endpoint;
  return std::string(cfg.bucket) + "." + cfg.endpoint;
}

// The caller must hold g_ctl_mu. Reuses the held configuration when it can; otherwise fetches one,
// then the certificate for its host, and stores the result after both have worked.
int check_init_locked() {
  NotificationCtl& c = g_notification_ctl;
  uint32_t now = sdk_time_s();
  notify_seq_num(kSeqAge, (int32_t)(now - c.load_time));
  if (cfg_usable(c, now)) return 0;
  PR_DEBUG("cloud config Not Inited");
  // Cleared before the fetch, so a failure on the way leaves the state not inited and the next
  // call tries again.
  c.inited = 0;
  CLOUD_STORAGE_CFG_S fresh{};
  int r = cloud_get_detect_storage_config(&fresh);
  if (r != 0) {
    PR_ERR("cloud_get_detect_storage_config fail, ret %d", r);
    notify_seq_text(kSeqConfig, "get_cfg_err");
    return r;
  }
  std::string host = store_host(fresh);
  if (host.size() > 255) {
    PR_ERR("require ca fail, ret %d", -2);
    notify_seq_text(kSeqConfig, "get_ca_err");
    return -2;
  }
  if ((r = cloud_require_new_ca(host.c_str(), kCaKind)) != 0) {
    PR_ERR("require ca fail, ret %d", r);
    notify_seq_text(kSeqConfig, "get_ca_err");
    return r;
  }
  // The age counts from now, read before the two requests, so time spent on them shortens the
  // reuse rather than stretching it.
  c.cfg = fresh;
  c.load_time = now;
  c.inited = 1;
  c.stale = false;
  PR_DEBUG("cloud config Init Success");
  return 0;
}

// Encrypts (with a fresh key into key16, when asked), uploads under "<time>.<suffix>" and packs
// the item. seq is the entry id of this kind of upload.
int upload_item(uint32_t time, const char* suffix, const char* content_type, const uint8_t* data,
                uint32_t len, bool encrypt, const char* given_key, NOTIFICATION_MESSAGE_S* msg,
                uint8_t seq) {
  // The caller holds g_ctl_mu and has had 0 from check_init_locked, as the upload runs on the held
  // configuration.
  NotificationCtl& c = g_notification_ctl;
  // Enough for the longest name: 10 digits, a dot, a suffix of up to 8 characters, which both
  // callers check, and the NUL.
  char name[32];
  std::snprintf(name, sizeof name, "%u.%s", time, suffix);
  // The zeroed 17th byte ends the string, since neither way of filling the key writes a NUL.
  char key[17] = {};
  const uint8_t* bytes = data;
  uint32_t blen = len;
  uint8_t* enc = nullptr;
  if (encrypt) {
    __gen_random_key16(key);
    int r = cloud_encrypt_pic_with_random_iv(data, len, &enc, &blen, key);
    if (r != 0) {
      notify_seq_text(seq, "enpic_err");
      return r;
    }
    bytes = enc;
  } else if (given_key) {
    // Takes at most 16 characters of the caller's key; a shorter one stays NUL-terminated.
    std::memcpy(key, given_key, strnlen(given_key, 16));
  }
  int r = cloud_put_data_to_file(&c.cfg, "https", kDetectPath, name, content_type, bytes, blen);
  // Freed before the result is looked at, so success and failure both release it; without
  // encryption enc is null and this does nothing.
  std::free(enc);
  if (r != 0) {
    PR_ERR("notification_content_upload_from_buffer put failed:%d\n", r);
    notify_seq_text(seq, "put_fail");
    c.stale = true;  // the credentials may be what failed: fetch them again first
    return NOTIFY_ERR_PUT;
  }
  // Must follow the upload, because packing reads the object's path from the configuration. An
  // empty key is passed as null and leaves the item's key blank. If packing fails, the object has
  // already been uploaded.
  if ((r = __message_pack(key[0] ? key : nullptr, msg)) != 0) {
    PR_ERR("__message_pack error:%d", r);
    notify_seq_text(seq, "pack_err");
    return NOTIFY_ERR_PACK;
  }
  return 0;
}

// Years count from 1900 and months from 0: year 124, month 0, day 5 at 07:08:09 gives
// "20240105T070809Z".
std::string amz_date(const UNI_TM_S& t) {
  char b[96];  // room for any int fields
  std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return b;
}

// Encoding the joined string turns its slashes into %2F, as the query needs; the signature and the
// URL both use this text, so they can't differ.
std::string s3_credential(const CLOUD_STORAGE_CFG_S& cfg, const std::string& date8) {
  return url_encode(
      (std::string(cfg.ak) + "/" + date8 + "/" + cfg.region + "/s3/aws4_request").c_str());
}

// Where the URL is logged: its host and path, never its query with the token and signature.
std::string url_for_log(const std::string& url) {
  return url.substr(0, url.find('?')) + " (" + std::to_string(url.size()) + " characters)";
}

}  // namespace

int __url_encode(char* out, const char* in, uint32_t max) {
  if (!out || !in) return -2;
  static const char* hex = "0123456789ABCDEF";
  size_t o = 0;
  uint32_t n = 0;
  for (const unsigned char* p = (const unsigned char*)in; *p; ++p, ++n) {
    // The limit counts input characters, not output bytes, and is tested before encoding: "abc"
    // with max 2 leaves "ab" and returns -1, while "ab" fits and returns 0.
    if (n >= max) {
      out[o] = '\0';
      return -1;
    }
    if (is_unreserved(*p)) {
      out[o++] = (char)*p;
    } else {
      out[o++] = '%';
      out[o++] = hex[*p >> 4];
      out[o++] = hex[*p & 15];
    }
  }
  out[o] = '\0';
  return 0;
}

int __content_check_init(void) {
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  return check_init_locked();
}

// Tells whether a load has succeeded, not whether it is still fresh: an aged configuration still
// reads 1 until the next check.
uint32_t notification_cfg_is_inited(void) {
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  return g_notification_ctl.inited;
}

void __gen_random_key16(char key[16]) {
  uint8_t rnd[16];
  sdk_random_bytes(rnd, sizeof rnd);
  // The low 4 bits pick the character, so 0x3A gives index 10, 'a'. As 256 is a multiple of 16, no
  // character is favoured.
  for (int i = 0; i < 16; ++i) key[i] = kKeyAlphabet[rnd[i] & 15];
}

int __message_pack(const char* key, NOTIFICATION_MESSAGE_S* msg) {
  if (!msg) {
    PR_ERR("input is null");
    return -1;
  }
  // The upload path already holds this lock when it gets here, which is why the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  if (msg->count >= notification_message_capacity(msg)) {
    PR_ERR("message full at %u items", msg->count);
    return -1;
  }
  const CLOUD_STORAGE_CFG_S& cfg = g_notification_ctl.cfg;
  // The message has one bucket for its items, rewritten by each pack, so the last packed item's
  // bucket stands.
  std::snprintf(msg->bucket, sizeof msg->bucket, "%.63s", cfg.bucket);
  NOTIFICATION_ITEM_S& it = msg->items[msg->count];
  std::memset(&it, 0, sizeof it);
  if (key) std::snprintf(it.key, sizeof it.key, "%.32s", key);
  std::snprintf(it.path, sizeof it.path, "%.255s", cfg.obj_key);
  PR_TRACE("Bucket:%s", msg->bucket);
  PR_TRACE("Add Key %s To Msg[%u]", key ? "(set)" : "(none)", msg->count);
  PR_TRACE("Add Obj %s To Msg[%u]", it.path, msg->count);
  // Raised last, once the slot is filled; a refused pack leaves the count as it was.
  msg->count++;
  return 0;
}

int notification_content_upload_from_buffer(uint32_t time, const char* suffix, const uint8_t* data,
                                            uint32_t len, int encrypt,
                                            NOTIFICATION_MESSAGE_S* msg) {
  // The suffix limit keeps the object name within upload_item's buffer.
  if (!data || !suffix || !msg || !len || std::strlen(suffix) > 8) {
    PR_ERR("notification_content_upload_from_buffer illegal input\n");
    notify_seq_text(kSeqUpload, "param_err");
    return -2;
  }
  // Held from the check through the upload to the packing, so that no other upload can change the
  // object path in between.
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  int r = check_init_locked();
  if (r != 0) {
    PR_ERR("notification_content_upload_from_buffer init failed:%d\n", r);
    notify_seq_text(kSeqUpload, "content_err");
    return NOTIFY_ERR_CONFIG;
  }
  std::string ctype = std::string("image/") + suffix;
  r = upload_item(time, suffix, ctype.c_str(), data, len, encrypt != 0, nullptr, msg, kSeqUpload);
  if (r == 0) PR_DEBUG("notification_content_upload_from_buffer success\n");
  return r;
}

int notification_content_upload_from_buffer_generic(uint32_t time, const char* suffix,
                                                    const uint8_t* data, uint32_t len,
                                                    const char* key, NOTIFICATION_MESSAGE_S* msg) {
  static const char* kName = "notification_content_upload_from_buffer_generic";
  if (!data || !suffix || !msg || !len || std::strlen(suffix) > 8) {
    PR_ERR("%s illegal input\n", kName);
    notify_seq_text(kSeqGenericUpload, "param_err");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  int r = check_init_locked();
  if (r != 0) {
    PR_ERR("notification_content_upload_from_buffer init failed:%d\n", r);
    notify_seq_text(kSeqGenericUpload, "content_err");
    return NOTIFY_ERR_CONFIG;
  }
  // Read after the check, since a reload may have brought other permissions. A msg_type of 5 (1 +
  // 4) allows pictures and video but refuses audio.
  uint32_t allowed = (uint32_t)g_notification_ctl.cfg.msg_type;
  bool picture = !strcmp(suffix, "jpeg") || !strcmp(suffix, "png");
  if (picture) {
    if (!(allowed & NOTIFY_MSG_PICTURE)) {
      PR_ERR("picture not support");
      return NOTIFY_ERR_NOT_ALLOWED;
    }
    notify_seq_num(kSeqGenericKind, 1);
    std::string ctype = std::string("image/") + suffix;
    // The caller's key is not used for pictures; the fresh one made during the upload goes into
    // the message.
    r = upload_item(time, suffix, ctype.c_str(), data, len, true, nullptr, msg, kSeqGenericUpload);
  } else if (!strcmp(suffix, "media") || !strcmp(suffix, "pcm")) {
    // Just "media" and "pcm" reach this point, so the first letter tells them apart.
    bool video = suffix[0] == 'm';
    if (!(allowed & (video ? NOTIFY_MSG_VIDEO : NOTIFY_MSG_AUDIO))) {
      PR_ERR(video ? "video not support" : "audio not support");
      return NOTIFY_ERR_NOT_ALLOWED;
    }
    notify_seq_num(kSeqGenericKind, 0);
    // The bytes go up as given; key is merely packed for the receiver, so it must be the one the
    // caller encrypted with.
    r = upload_item(time, suffix, "media/av", data, len, false, key, msg, kSeqGenericUpload);
  } else {
    PR_ERR("unsupported type %s", suffix);
    return NOTIFY_ERR_NOT_ALLOWED;
  }
  if (r == 0) PR_DEBUG("notification_content_upload_from_buffer_generic success\n");
  return r;
}

int __s3_presigned_url_build(const UNI_TM_S* utc, const CLOUD_STORAGE_CFG_S* cfg,
                             const char* method, const char* v, char out[65]) {
  if (!utc || !cfg || !method || !v || !out) return -2;
  std::string amz = amz_date(*utc);
  std::string date8 = amz.substr(0, 8);
  // SigV4 wants the query sorted by byte value, upper case before lower, so "bucket" and "v"
  // follow the X-Amz names. A new parameter must go in at its sorted place.
  std::string query = std::string("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=") +
                      s3_credential(*cfg, date8) + "&X-Amz-Date=" + amz +
                      "&X-Amz-Expires=" + std::to_string(kUrlValidSecs) +
                      "&X-Amz-Security-Token=" + url_encode(cfg->token) +
                      "&X-Amz-SignedHeaders=host&bucket=" + url_encode(cfg->bucket) +
                      "&v=" + url_encode(v);
  // The host line must equal the host in the URL, and obj_key must start with '/' because it
  // serves as the path.
  std::string canon = std::string(method) + "\n" + cfg->obj_key + "\n" + query +
                      "\nhost:" + cfg->bucket + "." + cfg->endpoint + "\n\nhost\nUNSIGNED-PAYLOAD";
  std::string sts = "AWS4-HMAC-SHA256\n" + amz + "\n" + date8 + "/" + cfg->region +
                    "/s3/aws4_request\n" + sha256_hex(canon);
  // The signing key is chained through date, region, service and the closing word; the order must
  // match the scope in the string to sign.
  std::string k = hmac_sha256_raw(std::string("AWS4") + cfg->sk, date8);
  k = hmac_sha256_raw(k, cfg->region);
  k = hmac_sha256_raw(k, "s3");
  k = hmac_sha256_raw(k, "aws4_request");
  std::string sig = hmac_sha256_raw(k, sts);
  std::string hex = sdk_hex((const uint8_t*)sig.data(), sig.size());
  // Copies 65 bytes: the 64 hex digits of the 32-byte HMAC and the NUL.
  std::memcpy(out, hex.c_str(), 65);
  return 0;
}

std::string notify_presigned_url(const CLOUD_STORAGE_CFG_S* cfg, uint32_t utc_now) {
  if (!cfg) return {};
  const std::string path = cfg->obj_key;
  if (!strcmp(cfg->provider, "s3")) {
    UNI_TM_S t{};
    uni_gmtime(&utc_now, &t);
    char sig[65];
    __s3_presigned_url_build(&t, cfg, "GET", "1.0", sig);
    std::string amz = amz_date(t);
    // The order here differs from the signed one, which the store sorts out itself, but the values
    // must agree: the literal 60 has to follow kUrlValidSecs, and "1.0" and the date must be those
    // signed above.
    return std::string("https://") + cfg->bucket + "." + cfg->endpoint + path +
           "?X-Amz-Security-Token=" + url_encode(cfg->token) +
           "&X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
           s3_credential(*cfg, amz.substr(0, 8)) + "&X-Amz-Date=" + amz +
           "&X-Amz-Expires=60&X-Amz-SignedHeaders=host&bucket=" + url_encode(cfg->bucket) +
           "&v=1.0&X-Amz-Signature=" + sig;
  }
  // Nothing is signed for azure: the token is appended right behind the path, so it has to bring
  // its own '?', and the later parameters continue its query.
  if (!strcmp(cfg->provider, "azure"))
    return std::string("https://") + cfg->ak + cfg->endpoint + "/" + cfg->bucket + path +
           cfg->token + "&v=1.0&bucket=" + url_encode(cfg->bucket) + "&typath=" + path;
  // Any other provider signs as an OSS-style store.
  uint32_t expires = utc_now + kUrlValidSecs;
  // Expires is an absolute time here, unlike the s3 duration: at 1700000000 it is 1700000060. The
  // token is signed unencoded, though the URL carries it encoded.
  std::string sts = std::string("GET\n\n\n") + std::to_string(expires) + "\n/" + cfg->bucket +
                    path + "?security-token=" + cfg->token;
  std::string sig = hmac_sha1_b64(cfg->sk, sts);
  // The base64 signature can hold '+', '/' and '=', hence its encoding.
  return std::string("https://") + cfg->bucket + "." + cfg->endpoint + path +
         "?Expires=" + std::to_string(expires) + "&OSSAccessKeyId=" + url_encode(cfg->ak) +
         "&Signature=" + url_encode(sig.c_str()) + "&v=1.0&bucket=" + url_encode(cfg->bucket) +
         "&security-token=" + url_encode(cfg->token);
}

// The message argument is unused; the URL comes from the held configuration, which is not loaded
// here, so an upload must have come first.
int notification_snapshot_message_upload(uint8_t dp, NOTIFICATION_MESSAGE_S*, uint32_t timeout) {
  std::string url;
  {
    // The lock ends with this block, so other callers are not held up while the report waits on
    // the network.
    std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
    url = notify_presigned_url(&g_notification_ctl.cfg, sdk_time_s());
  }
  if (url.empty()) {
    PR_ERR("Malloc Fail");
    notify_seq_text(kSeqUrl, "malloc_url");
    return -3;
  }
  PR_TRACE("url:%s", url_for_log(url).c_str());
  int r = dev_report_dp_raw_sync(nullptr, dp, (const uint8_t*)url.data(), (uint32_t)url.size(),
                                 timeout, 0);
  if (r != 0) {
    PR_ERR("snapshot_message_upload failed:%d\n", r);
    notify_seq_text(kSeqUrl, "upload_err");
    return r;
  }
  PR_DEBUG("snapshot_message_upload success");
  return 0;
}

void notify_cfg_forget(void) {
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  // Resets inited too, so the next check loads a configuration afresh.
  g_notification_ctl = NotificationCtl{};
}

CLOUD_STORAGE_CFG_S notify_cfg_copy(void) {
  // Held while the return value is copied, so the caller gets a consistent snapshot that later
  // uploads don't change.
  std::lock_guard<std::recursive_mutex> lk(g_ctl_mu);
  return g_notification_ctl.cfg;
}
