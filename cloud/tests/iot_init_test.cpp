// Start-up of the IoT core: what it opens, its refusals, a second call and a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/log/log_serv_internal.h"
#include "cloud/records/gw_records.h"
#include "cloud/sdk/iot_api.h"
#include "platform/tests/scratch_dir.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string read_record(const char* key) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  if (wd_common_read(key, &data, &len) != 0 || !data) return "<none>";
  std::string s((const char*)data, len);
  wd_common_free_data(data);
  return s;
}

TEST(IotInit, OpensTheStoreAndLogServiceRefusesBadPathsAndRestartsWithTheSameKey) {
  std::string root = gwtest::scratch_dir("gw_iot_init");
  std::string store = root + "/db", logs = root + "/logs";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  // Whatever store or log folder an earlier test in this process opened is closed first.
  ws_db_uninit();
  log_serv_reset_for_restart();

  IOT_INIT_PARAM_S p{};
  snprintf(p.platform, sizeof p.platform, "arm-test-platform");
  snprintf(p.log_path, sizeof p.log_path, "%s", logs.c_str());
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(vexo_iot_init_params(nullptr, &p), -2);
  EXPECT_EQ(vexo_iot_init_params("", &p), -2);
  EXPECT_FALSE(exists(std::string(cwd) + "/.key"));
  EXPECT_NE(vexo_iot_init_params((root + "/no/such/folder").c_str(), &p), 0);

  // After those refusals the start still succeeds (the platform started once).
  ASSERT_EQ(vexo_iot_init_params(store.c_str(), &p), 0);
  struct stat st;
  ASSERT_EQ(stat((store + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the store's key, beside its folder, root only
  EXPECT_EQ(st.st_size, 16);
  std::string key = slurp(store + ".key");
  EXPECT_TRUE(exists(logs + "/log_seq_stat"));  // the log service works in the record's folder
  ASSERT_EQ(wd_common_write("probe", (const uint8_t*)"kept", 4), 0);

  // A second call changes nothing and succeeds.
  EXPECT_EQ(vexo_iot_init_params(store.c_str(), &p), 0);
  EXPECT_EQ(slurp(store + ".key"), key);
  EXPECT_EQ(read_record("probe"), "kept");

  // A restart opens the same store with the same key: the records stay readable. Without a
  // record (or with an empty log path) the log service works in the storage folder.
  ws_db_uninit();
  log_serv_reset_for_restart();
  IOT_INIT_PARAM_S empty_log{};
  snprintf(empty_log.platform, sizeof empty_log.platform, "arm-test-platform");
  ASSERT_EQ(vexo_iot_init_params(store.c_str(), &empty_log), 0);
  EXPECT_EQ(slurp(store + ".key"), key);
  EXPECT_EQ(read_record("probe"), "kept");
  EXPECT_TRUE(exists(store + "/log_seq_stat"));
  EXPECT_FALSE(exists("/log_seq_stat"));
  ws_db_uninit();
  log_serv_reset_for_restart();
  ASSERT_EQ(vexo_iot_init_params(store.c_str(), nullptr), 0);
  EXPECT_EQ(read_record("probe"), "kept");
}

}  // namespace
