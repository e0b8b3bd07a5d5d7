// Start-up of the IoT core: platform, encrypted store, data-point engine, online log, work
// queue and TLS, in this order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/os/adapter_init.h"
#include "base/workq/work_queue.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/gw/gw_links.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_records.h"
#include "cloud/sdk/iot_api.h"
#include "cloud/tls/tls_wrapper.h"
#include "cloud/upload/ca_cache.h"
#include "platform/device_root.h"

namespace {

// The store's key is drawn once from the kernel's CSPRNG and kept in a root-only file beside
// (not inside) the store's folder, so it is stable across restarts and built into nothing.
int store_key(const std::string& dir, uint8_t key[16]) {
  std::string d = plat::device_path(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string path = d + ".key";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, key, 16);
    close(fd);
    if (n == 16) return 0;
    PR_ERR("store key file %s unreadable", path.c_str());
    return -1;
  }
  sdk_random_bytes(key, 16);
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, key, 16) != 16) {
    if (fd >= 0) close(fd);
    PR_ERR("store key file %s not written", path.c_str());
    return -1;
  }
  fsync(fd);
  close(fd);
  return 0;
}

// The platform start runs once per process (a second one fails by design): a later call, after
// a failure of a later step, goes on from the store.
std::atomic<bool> g_platform_started{false};

}  // namespace

int vexo_iot_init_params(const char* fs_storge_path, const IOT_INIT_PARAM_S* param) {
  if (!g_platform_started.load()) {
    int r = adapter_platform_init();
    if (r != 0) {
      PR_ERR("adapter_platform_init err %d", r);
      return r;
    }
    g_platform_started = true;
    // An operator's level (GW_CLOUD_LOG) holds from the start of the log on.
    if (const char* e = getenv("GW_CLOUD_LOG"); e && *e)
      log_set_level(static_cast<LOG_LEVEL_E>(atoi(e)));
  }
  int r;
  if (!fs_storge_path) {
    PR_ERR("NULL fs_storge_path");
    return -2;
  }
  // An empty path would put the store's key file in the working folder.
  if (!*fs_storge_path) {
    PR_ERR("empty fs_storge_path");
    return -2;
  }
  uint8_t key[16];
  if ((r = store_key(fs_storge_path, key)) != 0) return r;
  PR_NOTICE("init fs. Path: %s ", fs_storge_path);
  if ((r = ws_db_init(fs_storge_path, key, sizeof key)) != 0) {
    PR_ERR("db init fails %d", r);
    return r;
  }
  if ((r = smart_frame_init()) != 0) {
    PR_ERR("smart frame init fails %d", r);
    return r;
  }
  // The record's texts are read within their arrays; an empty log path means the storage path
  // (never the root folder).
  std::string env, log_path = fs_storge_path;
  if (param) {
    env.assign(param->platform, strnlen(param->platform, sizeof param->platform - 1));
    std::string lp(param->log_path, strnlen(param->log_path, sizeof param->log_path - 1));
    if (!lp.empty()) log_path = lp;
  }
  gw_log_install();
  if ((r = log_serv_init(param ? env.c_str() : nullptr, log_path.c_str())) != 0) {
    PR_ERR("log_serv_init err %d", r);
    return r;
  }
  if ((r = qz_work_queue_init()) != 0) {
    PR_ERR("qz_work_queue init fails %d", r);
    return r;
  }
  if ((r = vexo_tls_init()) != 0) {
    PR_ERR("vexo tls init fails %d", r);
    return r;
  }
  // A failed handshake fetches the host's CA anew, so a cloud whose CA changed is reached again.
  vexo_tls_set_replace_ca_hook(cloud_refetch_ca);
  return 0;
}
