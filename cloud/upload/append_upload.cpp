// Uploads in pieces to the object stores: OSS append, S3 part objects, and a file sent piece by
// piece.
#include "cloud/upload/append_upload.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/port/sdk_port.h"
#include "cloud/upload/cloud_storage_internal.h"
#include "cloud/upload/object_store_sign.h"

namespace {

// Files below this size go in small pieces: 1048575 bytes make 11 pieces of at most 102400, while
// 1048576 bytes make 3 of at most 512000.
constexpr uint32_t kSmallFile = 1024 * 1024;
constexpr uint32_t kSmallPiece = 102400;
constexpr uint32_t kLargePiece = 512000;

// What the header callback needs to sign one piece. The subresource is the same text that is added
// to the URL, and the two must stay equal because the store checks the signature against the
// request it receives.
struct AppendHook {
  const CLOUD_STORAGE_CFG_S* cfg;
  const char* method;
  std::string subresource;
};

int append_headers(HTTP_SESSION_S* s, void* data) {
  auto* h = static_cast<AppendHook*>(data);
  return cloud_add_store_headers(s, h ? h->cfg : nullptr, h ? h->method : "",
                                 h ? h->subresource.c_str() : "");
}

// Any kind other than 0 and 1 falls through to the detect path, so no kind is rejected here.
const char* append_path(const CLOUD_STORAGE_CFG_S* cfg, int kind) {
  return kind == 0 ? cfg->media_path : kind == 1 ? cfg->log_path : cfg->detect_path;
}

}  // namespace

int cloud_append_post_data_to_file(CLOUD_STORAGE_CFG_S* cfg, const char* scheme, int path_kind,
                                   const char* file_name, const char* content_type,
                                   const uint8_t* data, uint32_t size, int32_t position,
                                   uint32_t part_no) {
  if (!cfg || !scheme || !file_name || !content_type || !data || !size || position < 0) {
    PR_ERR("input is invalid");
    return -2;
  }
  const bool oss = !strcmp(cfg->provider, "oss");
  if (!oss && strcmp(cfg->provider, "s3") != 0) {
    PR_ERR("config->provider = %s.\n", cfg->provider);
    return -2;
  }
  const char* path = append_path(cfg, path_kind);
  // Each OSS piece gets the same name, so the pieces grow one object; for S3 each part is an
  // object of its own, "clip" with part 3 becoming "clip3".
  const std::string name = std::string(file_name) + (oss ? "1" : std::to_string(part_no));
  AppendHook hook{cfg, oss ? "POST" : "PUT", ""};
  if (oss) hook.subresource = "?append&position=" + std::to_string(position);
  std::string url = object_store_url(cfg, scheme, path, name.c_str());
  const std::string key = std::string(path) + "/" + name;
  // Lengths are checked before cfg is touched. Using >= keeps a byte for the terminator, so the
  // memcpy calls below can copy size + 1.
  if (url.empty() || key.size() >= sizeof cfg->obj_key ||
      strlen(content_type) >= sizeof cfg->content_type) {
    PR_ERR("input is invalid");
    return -2;
  }
  url += hook.subresource;
  PR_DEBUG("url = %s.\n", url.c_str());
  // The header callback reads these cfg fields while the request is being sent, so they must be
  // set before it starts. It also means that one cfg cannot serve two uploads at the same time.
  memcpy(cfg->obj_key, key.c_str(), key.size() + 1);
  memcpy(cfg->content_type, content_type, strlen(content_type) + 1);
  cfg->position = position;
  PR_DEBUG("Final PUT:%s\n", cfg->obj_key);
  int r = oss ? http_inf_client_post_custom(url.c_str(), cloud_put_result, data, size,
                                            append_headers, &hook, nullptr)
              : http_inf_client_put_custom(url.c_str(), cloud_put_result, data, size,
                                           append_headers, &hook, nullptr);
  if (r != 0) {
    PR_ERR("HTTP Put Content Fails: %d", r);
    return -1;
  }
  return 0;
}

// Splits the file, sends the pieces in order through cloud_append_post_data_to_file and stops at
// the first failure. Pieces already sent stay in the store, and parts is written only on success.
int post_file_to_oss(CLOUD_STORAGE_CFG_S* cfg, int https, int path_kind, const char* file_path,
                     const char* object_name, const char* content_type, char* parts,
                     size_t parts_size) {
  if (!cfg || (https != 0 && https != 1) || !file_path || !object_name || !content_type || !parts ||
      !parts_size) {
    PR_ERR("Input Is Invalid");
    return -1;
  }
  struct stat st {};
  if (stat(file_path, &st) != 0 || !S_ISREG(st.st_mode)) {
    PR_ERR("File Not Exist:%s", file_path);
    return -2;
  }
  const bool oss = !strcmp(cfg->provider, "oss");
  const uint32_t total = static_cast<uint32_t>(st.st_size);
  const uint32_t piece = total < kSmallFile ? kSmallPiece : kLargePiece;
  // Rounds up, so a shorter last piece is counted: 250000 bytes give (250000 + 102399) / 102400 =
  // 3. An empty file gives 0.
  const uint32_t count = (total + piece - 1) / piece;
  // The list of parts first: one that would not fit is refused before anything is sent.
  std::string list = "1";
  // Two appends, not a temporary "," + text: GCC 12 at -O3 reports a false overlap
  // (-Werror=restrict) in the inlined concatenation.
  for (uint32_t n = 2; !oss && n <= count; ++n) {
    list += ',';
    list += std::to_string(n);
  }
  // The terminator needs a byte too: "1,2,3" has 5 characters and takes a buffer of 6.
  if (list.size() >= parts_size) {
    PR_ERR("Input Is Invalid");
    return -1;
  }
  FILE* f = std::fopen(file_path, "rb");
  if (!f) {
    PR_ERR("File Open Fails:%s", file_path);
    return -3;
  }
  PR_DEBUG("File:%s", file_path);
  PR_DEBUG("File Size:%u", total);
  PR_DEBUG("content_type:%s", content_type);
  // One leading slash is dropped because the piece upload joins path and name with its own "/".
  const char* name = object_name[0] == '/' ? object_name + 1 : object_name;
  std::vector<uint8_t> buf(piece);
  uint32_t pos = 0, part = 0;
  int r = 0;
  while (pos < total && r == 0) {
    const size_t got = std::fread(buf.data(), 1, piece, f);
    // Nothing read before total is reached means a read error or a file that became shorter since
    // stat; without this exit the loop would never end.
    if (got == 0) {
      r = -3;
      break;
    }
    ++part;
    PR_DEBUG("pos:%u total size:%u actual_read:%zu", pos, total, got);
    // The position is the count of bytes already sent. For 250000 bytes the calls carry position
    // 0, 102400 and 204800, with 102400, 102400 and 45200 bytes.
    r = cloud_append_post_data_to_file(cfg, https ? "https" : "http", path_kind, name, content_type,
                                       buf.data(), static_cast<uint32_t>(got),
                                       static_cast<int32_t>(pos), part);
    if (r != 0) {
      PR_ERR("oss_put_object_from_file put object failed=[%d] ", r);
      r = -5;
    }
    pos += static_cast<uint32_t>(got);
  }
  std::fclose(f);
  if (r != 0) {
    PR_ERR("oss_put_object_from_file failed:%d\n", r);
    return r;
  }
  PR_DEBUG("sque:%u.", part);
  if (oss || part > 0) snprintf(parts, parts_size, "%s", list.c_str());
  return 0;
}
