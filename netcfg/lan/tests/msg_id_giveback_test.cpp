// The "cmmod" message ids that the online log service, the data-point engine and LAN control take
// at their start: a start whose registration fails gives its id back. The module's registration is
// wrapped (-Wl,--wrap=module_reg_msgcb) to fail while a test asks it to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/workq/msg_module.h"
#include "cloud/dp/dp_engine.h"
#include "cloud/log/log_serv.h"
#include "cloud/port/cmmod.h"
#include "cloud/tests/cmmod_test_util.h"
#include "netcfg/lan/lan_control.h"

namespace {

std::atomic<bool> g_refuse{false};
std::mutex g_refused_mu;
std::vector<MSG_ID> g_refused;

}  // namespace

extern "C" int32_t __real_module_reg_msgcb(MSG_MODULE_S* m, MSG_ID id, MSG_CALLBACK cb);
extern "C" int32_t __wrap_module_reg_msgcb(MSG_MODULE_S* m, MSG_ID id, MSG_CALLBACK cb) {
  if (!g_refuse) return __real_module_reg_msgcb(m, id, cb);
  std::lock_guard<std::mutex> g(g_refused_mu);
  g_refused.push_back(id);
  return MSG_ERR_ID_TAKEN;
}

namespace {

// Whether id is free: ids are handed out lowest first, so it comes out before any higher one.
// Everything taken here is given back.
bool id_is_free(uint16_t id) {
  std::vector<uint16_t> taken;
  uint16_t got = 0;
  while (cmmod_get_free_msgid(&got) == 0) {
    taken.push_back(got);
    if (got >= id) break;
  }
  for (uint16_t t : taken) cmmod_unreg_msgcb(t);
  return !taken.empty() && taken.back() == id;
}

TEST(MsgIdGiveBack, AStartWhoseRegistrationFailsGivesItsIdBack) {
  char tmpl[] = "/tmp/msgid_giveback_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string log_dir = std::string(tmpl) + "/";
  setenv("GW_LAN_TCP_PORT", "0", 1);  // any free port
  ASSERT_EQ(cmmod_init(), 0);
  struct {
    const char* who;
    std::function<int()> start;
    std::function<void()> stop;
  } cases[] = {
      {"online log service", [&] { return log_serv_init(nullptr, log_dir.c_str()); },
       log_serv_reset_for_restart},
      {"data-point engine", smart_frame_init, smart_frame_reset_for_restart},
      {"LAN control", [] { return lan_pro_cntl_init(0); }, [] { lan_pro_cntl_exit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    g_refused.clear();
    g_refuse = true;
    EXPECT_EQ(c.start(), MSG_ERR_ID_TAKEN);
    g_refuse = false;
    ASSERT_EQ(g_refused.size(), 1u);
    EXPECT_TRUE(id_is_free(g_refused[0])) << "id " << g_refused[0] << " is held for ever";
    // Nothing of the failed start is left to get in the way of the next one.
    EXPECT_EQ(c.start(), 0);
    c.stop();
  }
  cmmod_quiesce();
  unsetenv("GW_LAN_TCP_PORT");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
