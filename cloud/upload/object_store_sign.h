// Request headers of the object stores: OSS HMAC-SHA1 signature, S3 Signature V4 with an
// unsigned payload, Azure block-blob headers. Pure functions of the credentials and the time.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/upload/cloud_storage.h"

using StoreHeaders = std::vector<std::pair<std::string, std::string>>;

// Headers after "Content-Type" for the provider, in the order they are sent. An OSS request other
// than a plain PUT signs its own verb and sub-resource ("?append&position=0").
StoreHeaders object_store_headers(const CLOUD_STORAGE_CFG_S* cfg, uint32_t utc_now,
                                  const char* method = "PUT", const char* subresource = "");
std::string oss_date(uint32_t utc_now);  // RFC 1123: "Tue, 02 Jan 2024 12:00:00 GMT"
std::string hmac_sha1_b64(const std::string& key, const std::string& msg);
std::string hmac_sha256_raw(const std::string& key, const std::string& msg);
std::string sha256_hex(const std::string& msg);
// Builds the object URL; empty when it would exceed 511 characters or the path lacks "/".
std::string object_store_url(const CLOUD_STORAGE_CFG_S* cfg, const char* scheme, const char* path,
                             const char* file_name);
