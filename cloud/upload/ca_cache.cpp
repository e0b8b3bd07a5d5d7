// Per-host CA certificates fetched from the cloud's certificate API, and their refetch after a
// failed handshake.
#include "cloud/upload/ca_cache.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/api/cloud_api.h"
#include "cloud/api/signed_post.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/tls/tls_wrapper.h"

namespace {

const int kCaSlots = 10;
const int kFetchTries = 3;
const size_t kUrlMax = 255;

struct CLOUD_CA_S {
  std::string url;
  std::shared_ptr<const std::string> cert;  // one block for hosts with the same certificate
  int kind = 0;
  bool reserved = false;  // taken while its certificate is being fetched
};

std::mutex g_ca_mu;
CLOUD_CA_S g_ca[kCaSlots];

// The API's result is the certificate's Base64 text itself (an object holding it as "result" is
// taken too).
cJSON* ca_text_of(cJSON* res) {
  return cJSON_IsString(res) ? res : cJSON_GetObjectItem(res, "result");
}

// Up to three calls of the certificate API; the decoded certificate into der. 0 or -803.
int fetch_ca(const char* url, int slot, std::string* der) {
  cJSON* res = nullptr;
  int r = -1;
  for (int k = 0; k < kFetchTries && r != 0; k++) {
    r = httpc_iot_certificate_get_v10(&res, url);
    if (r != 0) PR_ERR("certificate get failed %d ca_list[%d]", r, slot);
  }
  if (r != 0) {
    PR_ERR("get certificate fail 3 times,so we do return");
    return -803;
  }
  cJSON* cert = ca_text_of(res);
  bool ok = cJSON_IsString(cert) && cert->valuestring[0] &&
            sdk_base64_decode(cert->valuestring, strlen(cert->valuestring), *der) == 0 &&
            !der->empty();
  cJSON_Delete(res);
  if (!ok) {
    PR_ERR("can not get json data from server");
    return -803;
  }
  return 0;
}

// An identical certificate of the same kind already cached is shared, so that both hosts keep
// their trust (dropping the older entry would leave its host failing every handshake). Called
// with g_ca_mu held.
std::shared_ptr<const std::string> share_or_new(const std::string& der, int kind) {
  for (const auto& e : g_ca)
    if (e.cert && e.kind == kind && *e.cert == der) return e.cert;
  return std::make_shared<const std::string>(der);
}

int find_locked(const char* url) {
  for (int i = 0; i < kCaSlots; i++)
    if (g_ca[i].cert && g_ca[i].url == url) return i;
  return -1;
}

// A slot neither filled nor reserved, or -1 (logged: the cache is full).
int free_slot_locked() {
  for (int i = 0; i < kCaSlots; i++)
    if (!g_ca[i].cert && !g_ca[i].reserved) return i;
  PR_ERR("can not store more CA");
  return -1;
}

// Fills the slot with url's certificate and hands it to the TLS side.
void fill_locked(int slot, const char* url, int kind, const std::string& der) {
  g_ca[slot].cert = share_or_new(der, kind);
  g_ca[slot].url = std::string(url).substr(0, kUrlMax);
  g_ca[slot].kind = kind;
  vexo_tls_ca_cache_put(url, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  PR_DEBUG("CA stored for i:%d url %s", slot, url);
}

// Stores der for url: replaces the host's entry, or takes a free one. 0 or -1 (cache full).
int store_ca(const char* url, int kind, const std::string& der) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  int slot = find_locked(url);
  if (slot < 0 && (slot = free_slot_locked()) < 0) return -1;
  fill_locked(slot, url, kind, der);
  return 0;
}

// The host part of a URL ("https://host:port/path" -> "host").
std::string host_of(const char* url) {
  std::string u = url ? url : "";
  size_t b = u.find("://");
  b = b == std::string::npos ? 0 : b + 3;
  if (b < u.size() && u[b] == '[') {
    size_t e = u.find(']', b);
    return e == std::string::npos ? "" : u.substr(b + 1, e - b - 1);
  }
  size_t e = u.find_first_of(":/", b);
  return u.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The cloud's own endpoints: trusted through the built-in CA, so they have no entry until the
// cloud's CA changes.
bool is_own_host(const char* url, const std::string& api_host) {
  if (!url || !*url) return false;
  if (api_host == url) return true;
  GW_ACTV_IF_S a;
  gw_get_actv_copy(&a);
  for (const char* h : {a.mqs_url, a.mq_url, a.mqm_url})
    if (*h && !strcmp(h, url)) return true;
  return false;
}

// The API host's own CA, fetched over a probe connection: the certificate call is signed and
// encrypted under the device's key (an unsigned reply is refused on an unverified connection)
// and the CA is taken only when it verifies the chain that same server presented for its name.
// 0 stored; 1 the host was still trusted (nothing to do); else the error.
int refetch_api_ca(const std::string& api_host) {
  vexo_tls_probe_begin(api_host.c_str());
  std::string der;
  int r = fetch_ca(api_host.c_str(), -1, &der);
  int trusted = vexo_tls_probe_trusted();
  if (r == 0 && trusted == 1) r = 1;
  if (r == 0 && vexo_tls_probe_verify(reinterpret_cast<const uint8_t*>(der.data()), der.size()))
    r = -803;
  vexo_tls_probe_end();
  if (r != 0) return r;
  r = store_ca(api_host.c_str(), CLOUD_CA_KIND_OWN, der);
  if (r == 0) PR_NOTICE("replace CA success! API host %s", api_host.c_str());
  return r;
}

}  // namespace

int cloud_require_new_ca(const char* url, int ca_type) {
  if (!url) {
    PR_ERR("input null");
    return -2;
  }
  PR_DEBUG("require CA for url %s", url);
  int slot = -1;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    if (find_locked(url) >= 0) {
      PR_DEBUG("CA exist for url already");
      return 0;
    }
    if ((slot = free_slot_locked()) < 0) return -1;
    g_ca[slot].reserved = true;
  }
  std::string der;
  int r = fetch_ca(url, slot, &der);
  std::lock_guard<std::mutex> lk(g_ca_mu);
  g_ca[slot].reserved = false;
  if (r != 0) {
    g_ca[slot] = CLOUD_CA_S{};
    return r;
  }
  fill_locked(slot, url, ca_type, der);
  return 0;
}

int cloud_replace_cached_ca(const char* url) {
  if (!url) return -2;
  int slot, kind;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    slot = find_locked(url);
    kind = slot >= 0 ? g_ca[slot].kind : 0;
  }
  if (slot < 0) {
    PR_ERR("can not find the replace CA");
    return -1;
  }
  PR_DEBUG("find the replace CA");
  std::string der;
  int r = fetch_ca(url, slot, &der);
  if (r != 0) return r;
  if ((r = store_ca(url, kind, der)) != 0) return r;
  PR_DEBUG("replace CA success! stored for i:%d url %s", slot, url);
  return 0;
}

int cloud_refetch_ca(const char* url) {
  if (!url || !*url) return -2;
  // Why the handshake that called us failed: a cloud that is away (the connection reset, closed
  // or timed out) is not helped by a new CA, and fetching one only adds calls to a dead host.
  const bool refused = vexo_tls_take_cert_refused() != 0;
  std::string api_host = host_of(http_url());
  bool own = is_own_host(url, api_host);
  bool cached;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    cached = find_locked(url) >= 0;
  }
  if (!own && !cached) {
    PR_ERR("can not find the replace CA");
    return -1;
  }
  // The cloud's own hosts are trusted through the built-in CA and get an entry of their own only
  // when the cloud's CA changes: a CA is fetched for them (again) only when the server's
  // certificate was refused, never because the cloud is away, entry or not. Other cached hosts
  // fetch theirs after any failed handshake.
  if (own && !refused) {
    PR_DEBUG("no CA fetch for %s: its handshake failed before a certificate was refused", url);
    return 0;
  }
  if (api_host == url) {
    int r = refetch_api_ca(api_host);
    return r == 1 ? 0 : r;
  }
  auto fetch = [&] {
    return cached ? cloud_replace_cached_ca(url) : cloud_require_new_ca(url, CLOUD_CA_KIND_OWN);
  };
  int r = fetch();
  // The certificate call itself may have failed on the API host's changed CA (and not on a cloud
  // that is away).
  if (r == -803 && !api_host.empty() && vexo_tls_take_cert_refused() &&
      refetch_api_ca(api_host) == 0)
    r = fetch();
  return r;
}

int cloud_load_ca(mbedtls_x509_crt* chain, const char* url) {
  if (!chain || !url) return -2;
  std::shared_ptr<const std::string> cert;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    int i = find_locked(url);
    if (i >= 0) cert = g_ca[i].cert;
  }
  if (!cert) return -901;
  return vexo_tls_parse_cert(chain, reinterpret_cast<const uint8_t*>(cert->data()), cert->size());
}

bool cloud_ca_shared(const char* url_a, const char* url_b) {
  if (!url_a || !url_b) return false;
  std::lock_guard<std::mutex> lk(g_ca_mu);
  int a = find_locked(url_a), b = find_locked(url_b);
  return a >= 0 && b >= 0 && g_ca[a].cert == g_ca[b].cert;
}

void cloud_ca_cache_reset(void) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  for (auto& e : g_ca) e = CLOUD_CA_S{};
  vexo_tls_ca_cache_clear();
}
