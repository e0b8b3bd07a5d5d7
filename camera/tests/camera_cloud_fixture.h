// The smallest state a camera service that talks to the cloud needs: the whole cloud double with
// the fixture's activated gateway "gw1", and the encrypted key-value store in a fresh folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cloud/records/gw_records.h"
#include "full_double_fixture.h"

namespace camfix {

struct CloudAndStore {
  fulldbl::FullDouble dbl;
  std::string dir;

  // false when the double did not come up or the store cannot be opened.
  bool start() {
    char tmpl[] = "/tmp/gw_camera_kvs_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ws_db_uninit();
    return ws_db_init((dir + "/").c_str(), kKey, sizeof kKey) == 0 && dbl.start();
  }
  ~CloudAndStore() {
    ws_db_uninit();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // How many requests of an API the double has seen.
  int count(const char* api) {
    cJSON* r = dbl.requests(api);
    const int n = cJSON_GetArraySize(r);
    cJSON_Delete(r);
    return n;
  }
};

}  // namespace camfix
