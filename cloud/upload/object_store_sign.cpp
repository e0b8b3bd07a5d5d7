/*
 * Builds the authentication headers and the object URL for one upload, choosing the scheme by the
 * provider string in the configuration. object_store_headers lays out the text to sign, runs it
 * through the HMAC helpers and returns name and value pairs in sending order. The signed text
 * repeats values that also travel in the request, such as the date and the token, so both must
 * match byte for byte. For OSS and S3 the signature covers obj_key, while object_store_url uses
 * path and file_name, so these must name the same object. Nothing is kept between calls.
 */
#include "cloud/upload/object_store_sign.h"

#include <mbedtls/md.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/port/sdk_port.h"

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// S3 accepts this literal in place of the body's hash, so the body need not be hashed before it is
// sent.
const char* kUnsigned = "UNSIGNED-PAYLOAD";
// Signature V4 wants these names in lower case and sorted, and they must match the lines of
// canon_headers in the same order.
const char* kSignedHeaders =
    "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
const size_t kMaxUrl = 511;

std::string hmac(mbedtls_md_type_t t, const std::string& key, const std::string& msg) {
  // mbedtls hashes keys longer than the block, as RFC 2104 asks.
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(t);
  // 64 bytes hold the longest digest, SHA-512; the return keeps just the real length, 20 for SHA-1
  // or 32 for SHA-256.
  unsigned char out[64];
  mbedtls_md_hmac(info, (const uint8_t*)key.data(), key.size(), (const uint8_t*)msg.data(),
                  msg.size(), out);
  return std::string((const char*)out, mbedtls_md_get_size(info));
}

struct tm utc(uint32_t t) {
  time_t tt = (time_t)t;
  struct tm tm;
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// Base64 covers the 20 raw digest bytes, not their hex form.
std::string hmac_sha1_b64(const std::string& key, const std::string& msg) {
  std::string mac = hmac(MBEDTLS_MD_SHA1, key, msg);
  return sdk_base64_encode((const uint8_t*)mac.data(), mac.size());
}

std::string hmac_sha256_raw(const std::string& key, const std::string& msg) {
  return hmac(MBEDTLS_MD_SHA256, key, msg);
}

std::string sha256_hex(const std::string& msg) {
  unsigned char out[32];
  mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const uint8_t*)msg.data(), msg.size(),
             out);
  return sdk_hex(out, 32);
}

std::string oss_date(uint32_t utc_now) {
  struct tm tm = utc(utc_now);
  char b[64];
  // The names come from the tables, not strftime, so the text stays English under any locale.
  snprintf(b, sizeof b, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

StoreHeaders object_store_headers(const CLOUD_STORAGE_CFG_S* cfg, uint32_t utc_now,
                                  const char* method, const char* subresource) {
  StoreHeaders h;
  if (!cfg) return h;
  std::string provider = cfg->provider;
  if (provider == "oss") {
    std::string date = oss_date(utc_now);
    // The empty second line is the slot for Content-MD5, which is not sent. obj_key is joined
    // without a separator and must bring its own slash: bucket "pics" and key "/a.jpg" give
    // "/pics/a.jpg".
    std::string sts = std::string(method) + "\n\n" + cfg->content_type + "\n" + date + "\n" +
                      "x-oss-security-token:" + cfg->token + "\n" + "/" + cfg->bucket +
                      cfg->obj_key + subresource;
    h.emplace_back("Date", date);
    h.emplace_back("Authorization",
                   std::string("OSS ") + cfg->ak + ":" + hmac_sha1_b64(cfg->sk, sts));
    h.emplace_back("x-oss-security-token", cfg->token);
  } else if (provider == "s3") {
    struct tm tm = utc(utc_now);
    char amz[64];
    snprintf(amz, sizeof amz, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // "20240102T120000Z" gives "20240102". Taking the day from the same stamp keeps the scope and
    // the key on one date.
    std::string date8(amz, 8);
    std::string host = std::string(cfg->bucket) + "." + cfg->endpoint;
    std::string canon_headers = std::string("content-type:") + cfg->content_type +
                                "\nhost:" + host + "\nx-amz-content-sha256:" + kUnsigned +
                                "\nx-amz-date:" + amz + "\nx-amz-security-token:" + cfg->token +
                                "\n";
    // The empty line after obj_key stands for an empty query string. canon_headers ends with its
    // own newline, and the one added here makes the blank line that the format requires.
    std::string canon = std::string("PUT\n") + cfg->obj_key + "\n\n" + canon_headers + "\n" +
                        kSignedHeaders + "\n" + kUnsigned;
    std::string scope = date8 + "/" + cfg->region + "/s3/aws4_request";
    std::string sts =
        std::string("AWS4-HMAC-SHA256\n") + amz + "\n" + scope + "\n" + sha256_hex(canon);
    // Each result is the key of the next step. The order of day, region, service and terminator
    // must match scope, or the store derives another key.
    std::string k = hmac_sha256_raw(std::string("AWS4") + cfg->sk, date8);
    k = hmac_sha256_raw(k, cfg->region);
    k = hmac_sha256_raw(k, "s3");
    k = hmac_sha256_raw(k, "aws4_request");
    std::string sig = hmac_sha256_raw(k, sts);
    std::string sighex = sdk_hex((const uint8_t*)sig.data(), sig.size());
    h.emplace_back("x-amz-content-sha256", kUnsigned);
    h.emplace_back("Authorization", std::string("AWS4-HMAC-SHA256 Credential=") + cfg->ak + "/" +
                                        date8 + "/" + cfg->region +
                                        "/s3/aws4_request,SignedHeaders=" + kSignedHeaders +
                                        ",Signature=" + sighex);
    h.emplace_back("x-amz-date", amz);
    h.emplace_back("x-amz-security-token", cfg->token);
  } else if (provider == "azure") {
    // Azure gets no computed signature: the token itself goes into the URL. Its "sv" value is
    // repeated as the version header, so "sv=2020-08-04&ss=b" gives "2020-08-04".
    const char* sv = strstr(cfg->token, "sv=");
    if (!sv) {
      PR_ERR("TOKEN has no sv");
      return h;
    }
    sv += 3;
    size_t n = strcspn(sv, "&");
    if (n > 31) n = 31;
    PR_DEBUG("SV = %.*s", (int)n, sv);
    h.emplace_back("x-ms-blob-type", "BlockBlob");
    h.emplace_back("x-ms-version", std::string(sv, n));
  }
  return h;
}

std::string object_store_url(const CLOUD_STORAGE_CFG_S* cfg, const char* scheme, const char* path,
                             const char* file_name) {
  if (!cfg || !scheme || !path || !file_name || path[0] != '/') return {};
  std::string url;
  // For Azure, ak and endpoint are joined without a dot, so endpoint must begin with one. The
  // bucket becomes the first path segment and the token follows the file name as the query.
  if (!strcmp(cfg->provider, "azure"))
    url = std::string(scheme) + "://" + cfg->ak + cfg->endpoint + "/" + cfg->bucket + path + "/" +
          file_name + cfg->token;
  else
    url = std::string(scheme) + "://" + cfg->bucket + "." + cfg->endpoint + path + "/" + file_name;
  // Refused rather than silently cut (a cut SAS token or path stores the object elsewhere).
  if (url.size() > kMaxUrl) {
    PR_ERR("object url of %zu characters over %zu", url.size(), kMaxUrl);
    return {};
  }
  return url;
}
