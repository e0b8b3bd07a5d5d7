// The data-point table: every row driven by a command as the engine hands it over, its reports
// with their types, what it changed; queries that only report; the channel JSON; the reports on
// coming online.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/cloud/cloud_main.h"
#include "app/dp/data_points.h"
#include "app/sdcard/sd_operations.h"
#include "core/config/device_files.h"
#include "core/tests/app_test_env.h"
#include "platform/board/runner.h"
#include "platform/board/sd_card.h"
#include "platform/soc/soc_trace.h"
#include "tests/fakes/fake_calls.h"

namespace {

// Reports as "<dp> <b|v|s|e> <value>", in the order they were made, with the fake time.
struct Reports {
  // Needed because the gate and the format report from threads of their own while the test reads.
  std::mutex mu;
  std::vector<std::string> seen;
  // Grows in step with seen. Some tests clear seen alone; after that the indexes no longer match,
  // and those tests do not read the times.
  std::vector<uint64_t> at;
} g_rep;

// Takes the place of the real reporter. Strings and enums arrive as text, the other types as an
// int32_t: data point 105 switched on becomes "105 b 1".
int record_report(const char* dev, uint8_t dp, int type, void* value, uint32_t cnt) {
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(cnt, 1u);
  std::string v;
  if (type == PROP_STR || type == PROP_ENUM)
    v = static_cast<const char*>(value);
  else
    v = std::to_string(*static_cast<int32_t*>(value));
  // Indexed by type, so it relies on the PROP_ constants counting up from 0 in this order.
  const char kind[] = {'b', 'v', 's', 'e', 'm'};
  std::lock_guard lock(g_rep.mu);
  g_rep.seen.push_back(std::to_string(dp) + " " + kind[type] + " " + v);
  // Fake time, so that differences between reports can be compared exactly.
  g_rep.at.push_back(test_env::g_now.load());
  return 0;
}

// Returns a copy, so that a test can walk the list while other threads still add to it.
std::vector<std::string> reports() {
  std::lock_guard lock(g_rep.mu);
  return g_rep.seen;
}

// Waits (bounded, real time) until n reports were made.
std::vector<std::string> wait_reports(size_t n) {
  // Gives up after 2000 polls of 1 ms and returns what there is, so a missing report shows as a
  // difference in the caller's comparison. With n = 0 it returns at once.
  for (int i = 0; i < 2000 && reports().size() < n; ++i) usleep(1000);
  return reports();
}

OBJ_DP_S Bool(uint8_t id, int v) {
  OBJ_DP_S d{};
  d.dpid = id;
  d.type = PROP_BOOL;
  d.value.dp_bool = v;
  return d;
}
// Starts from Bool for the id and the zeroed rest, then sets its own type and value; Enum and Str
// do the same.
OBJ_DP_S Value(uint8_t id, int v) {
  OBJ_DP_S d = Bool(id, 0);
  d.type = PROP_VALUE;
  d.value.dp_value = v;
  return d;
}
OBJ_DP_S Enum(uint8_t id, uint32_t v) {
  OBJ_DP_S d = Bool(id, 0);
  d.type = PROP_ENUM;
  d.value.dp_enum = v;
  return d;
}
OBJ_DP_S Str(uint8_t id, const char* v) {
  OBJ_DP_S d = Bool(id, 0);
  d.type = PROP_STR;
  // The field is not const, but the text is mostly a literal here: a row may read it and must not
  // write to it.
  d.value.dp_str = const_cast<char*>(v);
  return d;
}

// A command record as the engine hands it to the application.
struct Command {
  // One block holds the header and the data points right behind it, as dps has no fixed length.
  // The vector zeroes it, so fields that are not set below read as 0.
  std::vector<uint8_t> bytes;
  explicit Command(const std::vector<OBJ_DP_S>& dps)
      : bytes(sizeof(RECV_OBJ_DP_S) + dps.size() * sizeof(OBJ_DP_S)) {
    auto* r = reinterpret_cast<RECV_OBJ_DP_S*>(bytes.data());
    r->cmd_tp = DP_CMD_MQ;
    r->dps_cnt = uint32_t(dps.size());
    for (size_t i = 0; i < dps.size(); ++i) r->dps[i] = dps[i];
  }
  const RECV_OBJ_DP_S* get() const { return reinterpret_cast<const RECV_OBJ_DP_S*>(bytes.data()); }
};

// The record is gone when this returns, so a row that goes on in another thread needs its own copy
// of what it uses.
void send(const std::vector<OBJ_DP_S>& dps) {
  Command c(dps);
  dp_cmd_dispatch(c.get());
}

void query(const std::vector<uint8_t>& ids) {
  std::vector<uint8_t> bytes(sizeof(DP_QRY_S) + ids.size());
  auto* q = reinterpret_cast<DP_QRY_S*>(bytes.data());
  q->cnt = uint32_t(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) q->dpid[i] = ids[i];
  dp_query_dispatch(q);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// The app calls the media side directly; what reached the SoC shows it.
bool soc_traced(const std::string& prefix) {
  // Compares the start of a line only, which leaves the remaining arguments of the traced call
  // free.
  for (const auto& l : plat::soc::trace_lines())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

class DpTableTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::filesystem::create_directories(root_ + "/DeviceInfo/vexo.cfgs");
    {
      std::lock_guard lock(g_rep.mu);
      g_rep.seen.clear();
      g_rep.at.clear();
    }
    DpSetReporter(record_report);
    // Needed for any report at all: while this is 0 the rows stay silent, as the last test shows.
    gMqttOnline = 1;
    fake_calls().clear();
    // A mounted card of a fixed size, so that its storage report holds still.
    plat::board_sd_start();
    plat::run_program({"mount", "-t", "vfat", "/dev/mmcblk0p1", "/mnt/sdcard"});
    plat::board_sd_set_free_kib(1024);
    SetChannelName(0, "Front");
    SetChannelName(1, "Back");
    // The stream channels a door change clears (made once for the process).
    VEXO_APP_Set_Media_Info();
    VEXO_APP_Init_Ring_Buffer();
  }
  void TearDown() override {
    usleep(20000);  // a format a row started ends before the next test
    // Goes offline before the recorder is removed, so that a late report stops at the online
    // check.
    gMqttOnline = 0;
    DpSetReporter(nullptr);
    AppTest::TearDown();
  }
  // The text expected from data point 109, total|used|free. It is read once while the cases are
  // built, so the card must not change before that row runs.
  static std::string Storage() {
    uint32_t total = 0, used = 0, free_kib = 0;
    IPC_APP_get_sd_storage(&total, &used, &free_kib);
    return std::to_string(total) + "|" + std::to_string(used) + "|" + std::to_string(free_kib);
  }
  // Reads the shadow of the shift register's outputs, where a set bit is an open lock. Doors count
  // from 0 here, so door 1 is the second one.
  bool LockOn(int door) const {
    return Get74HC595Shadow() & (1 << (door == 0 ? SR_LOCK_DOOR1 : SR_LOCK_DOOR2));
  }
};

TEST_F(DpTableTest, EveryRowActsAndReportsWithItsType) {
  // The rows share one device state, so their order matters: 148 expects the first door and comes
  // before 231, which switches to the second; 111 formats the card and comes last. Expected texts
  // built from the state, as for 109 and 117, are taken before the first command is sent.
  struct Case {
    OBJ_DP_S dp;
    std::vector<std::string> reports;
    std::function<bool()> changed;  // nullptr: nothing to look at beyond the reports
  } cases[] = {
      {Bool(105, 1), {"105 b 1"}, [] { return IPC_APP_get_sleep_mode() == 1; }},
      {Bool(101, 1), {"101 b 1"}, [] { return IPC_APP_get_light_onoff() == 1; }},
      {Bool(103, 1), {"103 b 1"}, [] { return IPC_APP_get_flip_onoff() == 1; }},
      {Bool(104, 0), {"104 b 0"}, [] { return gAppSettings.WatermarkOnOff.load() == 0; }},
      {Bool(107, 1), {"107 b 1"}, [] { return IPC_APP_get_wdr_onoff() == 1; }},
      {Enum(108, 2), {"108 e 2"}, [] { return std::string(IPC_APP_get_night_mode()) == "2"; }},
      {Bool(134, 1), {"134 b 1"}, [] { return gAppSettings.AlarmOnOff.load() == 1; }},
      {Enum(106, 1),
       {"106 e 1"},
       [] { return std::string(IPC_APP_get_alarm_sensitivity()) == "1"; }},
      {Bool(168, 1),
       {"168 b 1"},
       [] {
         // The setting is the core's: it reaches the media side through the core's hook.
         return gAppSettings.ZoneOnOff.load() == 1 &&
                test_env::has_call(test_env::hook_calls(), "MotionDetectSetZone()");
       }},
      {Str(169, R"({"num":1,"region0":{"x":10,"y":20,"xlen":30,"ylen":40}})"),
       {R"(169 s {"num":1,"region0":{"x":10,"y":20,"xlen":30,"ylen":40}})"},
       [] { return gAppSettings.ZoneXLen.load() == 30 && soc_traced("MI_DIVP_SetChnAttr 0 "); }},
      {Bool(110, 1), {"110 v 1"}, nullptr},  // mounted
      {Bool(109, 1), {"109 s " + Storage()}, nullptr},
      {Bool(150, 0),
       {"150 b 0"},
       [] { return test_env::has_call(test_env::hook_calls(), "StopRecordIfActive()"); }},
      {Enum(151, 1), {"151 e 1"}, [] { return gAppSettings.SdRecordMode.load() == 1; }},
      {Bool(112, 1), {"112 b 1"}, nullptr},
      {Bool(117, 1), {"117 v " + std::to_string(IPC_APP_get_sd_format_status())}, nullptr},
      {Enum(119, 3), {"119 e 4"}, nullptr},
      {Enum(119, 7), {"119 e 0"}, nullptr},
      {Enum(119, 8), {}, nullptr},  // no such direction
      {Bool(116, 1), {"116 b 1"}, nullptr},
      {Bool(132, 1), {"132 b 1"}, nullptr},
      {Bool(161, 1), {"161 b 1"}, nullptr},
      {Bool(170, 1), {"170 b 1"}, [] { return gAppSettings.HumanFilter.load() == 1; }},
      {Enum(175, 1), {"175 e 1"}, nullptr},
      {Bool(174, 1), {"174 b 1"}, nullptr},
      {Enum(176, 1), {"176 e 1"}, nullptr},
      {Str(177, "10:00-12:00"), {}, nullptr},
      {Bool(179, 1), {"179 e 0"}, nullptr},
      {Str(178, "1"), {}, nullptr},
      {Enum(190, 3), {"190 e 3"}, nullptr},
      {Enum(199, 2), {"199 e 2"}, nullptr},
      {Str(136, "ring"), {"136 s -1"}, nullptr},
      {Bool(138, 1), {"138 b 1"}, [] { return IPC_APP_get_blub_onoff() == 1; }},
      {Bool(139, 1), {}, nullptr},
      {Bool(140, 1), {}, nullptr},
      {Bool(141, 1), {}, nullptr},
      {Bool(142, 1), {}, nullptr},
      {Bool(143, 1), {}, nullptr},
      {Bool(145, 1), {"145 v 80"}, nullptr},
      {Bool(146, 1), {"146 e 1"}, nullptr},
      {Value(147, 42), {"147 v 42"}, nullptr},
      {Bool(148, 1),
       {"241 b 1", "148 b 1"},
       [] { return bool(Get74HC595Shadow() & (1 << SR_LOCK_DOOR1)); }},
      {Bool(232, 1), {"232 b 1", "232 b 0"}, [] { return !BoardEvents("gpio 78 1").empty(); }},
      {Str(231, R"({"cmd":1,"cc":2})"),
       {R"(231 s {\"res\":1,\"err\":0,\"cc\":1,\"chs\":[{\"id\":1,\"n\":\"Front\"},)"
        R"({\"id\":2,\"n\":\"Back\"}]})"},
       [] { return gCurrentDoor.load() == 1 && gDeviceState.SystemMainState.load() == 0x202; }},
      {Bool(241, 1), {"241 b 1"}, nullptr},
      {Bool(242, 1), {"242 b 1"}, nullptr},
      {Bool(111, 1),
       {"111 b 1"},
       [] {
         // The format runs on its own thread, so its final report, 100 percent, is awaited for
         // some 3 seconds at most.
         for (int i = 0; i < 3000; ++i) {
           if (test_env::has_call(reports(), "117 v 100")) return true;
           usleep(1000);
         }
         return false;
       }},
  };
  std::set<int> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "data point " << int(c.dp.dpid));
    covered.insert(c.dp.dpid);
    {
      // Cleared for each row, so that the comparison sees this row's reports alone.
      std::lock_guard lock(g_rep.mu);
      g_rep.seen.clear();
    }
    // The hooks and the SoC trace are emptied as well; otherwise an earlier row's calls could
    // satisfy this row's check.
    test_env::hook_clear();
    plat::soc::trace_clear();
    send({c.dp});
    // Waits because some reports come late: the second one of 232 is made by another thread.
    auto seen = wait_reports(c.reports.size());
    // The format's own progress reports (117, 110) come from its thread.
    if (c.dp.dpid == 111)
      std::erase_if(seen, [](const std::string& r) { return r.rfind("111 ", 0) != 0; });
    EXPECT_EQ(seen, c.reports);
    if (c.changed) {
      EXPECT_TRUE(c.changed());
    }
  }
  // The check in the other direction: a row added to the table without a case above fails here.
  for (const auto& row : gDpHandlerTable) EXPECT_TRUE(covered.count(row.dp_id)) << int(row.dp_id);
}

TEST_F(DpTableTest, RecordOrderKeptUnknownIdsAndBadValuesIgnored) {
  // 250 and 1 have no row. They are skipped without ending the record, so 134 behind 250 is still
  // carried out.
  send({Bool(105, 1), Bool(250, 1), Bool(134, 1), Bool(1, 1)});
  EXPECT_EQ(reports(), (std::vector<std::string>{"105 b 1", "134 b 1"}));
  // Values of another type or out of range neither store nor report.
  g_rep.seen.clear();
  // The alarm is on from the first record, so Value(134, 0) would show if the type were ignored.
  // Likewise Str(148, "1") would unlock the door if its pointer were read as a true value.
  send({Bool(134, 2), Value(134, 0), Enum(108, 12), Bool(108, 1), Value(169, 3), Str(231, nullptr),
        Bool(147, 1), Str(148, "1"), Value(232, 1)});
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(IPC_APP_get_alarm_onoff(), 1);
  EXPECT_FALSE(LockOn(0));
  EXPECT_TRUE(BoardEvents("gpio 78 1").empty());
  // There is nothing to compare: a null record just has to be survived.
  dp_cmd_dispatch(nullptr);
}

TEST_F(DpTableTest, FalseNeitherUnlocksNorFormats) {
  send({Bool(148, 0), Bool(232, 0), Bool(111, 0), Bool(241, 0)});
  // Gives a thread started by mistake the time to show itself before its absence is checked.
  usleep(20000);
  EXPECT_FALSE(LockOn(0));
  EXPECT_TRUE(BoardEvents("gpio 78 1").empty());
  // 241 reports the 0 it was given; the other three say nothing.
  EXPECT_EQ(reports(), std::vector<std::string>{"241 b 0"});
  // Bus orders are queued, so they are sent out now; a posted unlock would then appear among the
  // frames.
  DrainOrders();
  EXPECT_TRUE(SentFrames().empty());
  EXPECT_EQ(fake_calls().count("vexo_ipc_ss_pb_stop_all"), 0u);  // no format began
}

TEST_F(DpTableTest, QueriesOnlyReport) {
  // Known values, which the queries must give back below as "134 b 1" and "151 e 1".
  IPC_APP_set_alarm_onoff(1);
  IPC_APP_set_sd_record_mode(1);
  // The ids come from the table itself, so a new row is queried here without a change to the test.
  std::vector<uint8_t> all;
  for (const auto& row : gDpHandlerTable) all.push_back(row.dp_id);
  query(all);
  // Not one action: no lock, relay, bus order, format, channel change or stored value.
  usleep(20000);
  EXPECT_FALSE(LockOn(0));
  EXPECT_FALSE(LockOn(1));
  EXPECT_TRUE(BoardEvents("gpio 78 1").empty());
  DrainOrders();
  EXPECT_TRUE(SentFrames().empty());
  EXPECT_EQ(fake_calls().count("vexo_ipc_ss_pb_stop_all"), 0u);  // no format began
  // A channel change would leave 0x202 here, as the 231 row does in the first test.
  EXPECT_EQ(gDeviceState.SystemMainState.load(), 0);
  EXPECT_EQ(IPC_APP_get_alarm_onoff(), 1);
  // The state there is, as it is.
  const auto seen = reports();
  for (const char* r : {"134 b 1", "151 e 1", "110 v 1", "145 v 80", "179 e 0"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), r), seen.end()) << r;
  // The blank after each number ties the prefix to the whole id. These rows stand for actions and
  // have no state to report, so a query must leave them silent.
  for (const auto& r : seen)
    for (const char* action : {"148 ", "232 ", "241 ", "242 ", "111 ", "112 "})
      EXPECT_NE(r.rfind(action, 0), 0u) << r;
  query({});  // "all": no answer from the device
  dp_query_dispatch(nullptr);
}

TEST_F(DpTableTest, GateReportsBackToZeroASecondLaterWithoutHoldingTheCaller) {
  send({Bool(232, 1)});
  wait_reports(2);
  // The first pulse has to end before the second command, so that the relay's line goes up twice,
  // as counted at the end.
  Ticks(300);  // the relay's hold time
  send({Bool(232, 1)});
  // Nothing was cleared in between, so 4 counts both commands: a 1 and a 0 from each.
  const auto seen = wait_reports(4);
  ASSERT_EQ(seen, (std::vector<std::string>{"232 b 1", "232 b 0", "232 b 1", "232 b 0"}));
  std::lock_guard lock(g_rep.mu);
  // The first report is made when the command arrives, the second 1000 ms later in fake time.
  // Exact equality holds because the clock moves only with the test.
  EXPECT_EQ(g_rep.at[1] - g_rep.at[0], 1000u);  // on a thread of its own, a second later
  EXPECT_EQ(BoardEvents("gpio 78 1").size(), 2u);
}

TEST_F(DpTableTest, DoorUnlockPulsesTheLockOfTheCurrentDoor) {
  // Index 1 is the second door, so the unlock must report 242 and not 241.
  gCurrentDoor = 1;
  plat::soc::trace_clear();
  send({Bool(148, 1)});
  EXPECT_TRUE(LockOn(1));
  EXPECT_TRUE(soc_traced("MI_RGN_Create 0 "));  // the lock icon's row
  // The door's own data point is reported before 148 itself.
  EXPECT_EQ(reports(), (std::vector<std::string>{"242 b 1", "148 b 1"}));
  // After the pulse the lock closes by itself, and the hook is told of it as door 1, state 0.
  Ticks(500);
  EXPECT_FALSE(LockOn(1));
  EXPECT_TRUE(test_env::has_call(test_env::hook_calls(), "ReportDoorLockState(1,0)"));
  // 241 and 242 post the bus unlock of their own door.
  send({Bool(242, 1)});
  DrainOrders();
  EXPECT_EQ(SentFrames().size(), 2u);  // the local unlock's bus order, then door 2's
}

TEST_F(DpTableTest, ChannelCommands) {
  // Names with quotes and backslashes come back whole after the phone's unescape.
  SetChannelName(0, R"(Gate "A" \ 1)");
  char text[512];
  // The text is escaped to travel inside another JSON string, so one level is taken off before it
  // is parsed. The quotes and the backslash in the name must survive both levels.
  ASSERT_EQ(ChannelInfoText(1, text, sizeof text), 0);
  cJSON* j = cJSON_Parse(unescape(text).c_str());
  ASSERT_NE(j, nullptr);
  EXPECT_STREQ(
      cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(j, "chs"), 0), "n")->valuestring,
      R"(Gate "A" \ 1)");
  EXPECT_EQ(cJSON_GetObjectItem(j, "cc")->valueint, 1);
  cJSON_Delete(j);

  // A door number must be a JSON number, so "2" in quotes is refused like 0 and 3. An accepted cc
  // of 2 gives index 1, because the phone counts doors from 1.
  struct Case {
    const char* json;
    int door;  // gCurrentDoor after, from 0
    const char* names;
  } cases[] = {
      {R"({"cmd":1,"cc":0})", 0, "Front|Back"},  // only doors 1 and 2
      {R"({"cmd":1,"cc":3})", 0, "Front|Back"},
      {R"({"cmd":1,"cc":"2"})", 0, "Front|Back"},
      {R"({"cmd":1})", 0, "Front|Back"},
      {R"({"cmd":3,"cc":2})", 0, "Front|Back"},
      {"{not json", 0, "Front|Back"},
      {R"({"cmd":2,"chs":[{"id":1,"n":"Left"}]})", 0, "Front|Back"},  // both or neither
      {R"({"cmd":2,"chs":[{"id":1,"n":"Left"},{"id":2,"n":"Right"}]})", 0, "Left|Right"},
      {R"({"cmd":1,"cc":2})", 1, "Front|Back"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same names and the first door, so a refused command shows as no
    // change.
    SetChannelName(0, "Front");
    SetChannelName(1, "Back");
    gCurrentDoor = 0;
    HandleChannelControl(c.json);
    EXPECT_EQ(gCurrentDoor.load(), c.door) << c.json;
    EXPECT_EQ(std::string(gChannelName[0]) + "|" + gChannelName[1], c.names) << c.json;
  }
  // The last case switches the door and renames nothing, so the file must be back from Left and
  // Right to the names set before it, one to a line, first door first.
  std::ifstream f(root_ + "/DeviceInfo/Channel.conf");
  const std::string conf((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(conf, "Front\nBack\n");
  // A change of door while a lock is open releases it at once, and the stream starts anew.
  gCurrentDoor = 0;
  // Opens the first door's lock, so that the switch has something to release. No ticks pass before
  // the check below, so the pulse cannot have ended by itself.
  send({Bool(148, 1)});
  ASSERT_TRUE(LockOn(0));
  plat::soc::trace_clear();
  HandleChannelControl(R"({"cmd":1,"cc":2})");
  EXPECT_FALSE(LockOn(0));
  EXPECT_TRUE(soc_traced("MI_VENC_RequestIdr 0 1"));
  HandleChannelControl(nullptr);
}

TEST_F(DpTableTest, OnlineReportsInTheirOrderAndNoneWhileOffline) {
  // Tries three sources of reports while offline: the initial state, commands and the doorbell's
  // answer.
  gMqttOnline = 0;
  ReportInitialDpStatus();
  send({Bool(105, 1), Bool(148, 1)});
  ResponedDoorbell(0, 0);
  EXPECT_TRUE(reports().empty());
  gMqttOnline = 1;
  // Known settings for the values checked at the end: 1 for 134, "2" for 106 and 1 for 151.
  IPC_APP_set_alarm_onoff(1);
  IPC_APP_set_sd_record_mode(1);
  IPC_APP_set_alarm_sensitivity("2");
  ReportInitialDpStatus();
  // The list must hold the initial reports alone, which also proves that those made offline were
  // dropped and not kept for later.
  const auto seen = reports();
  std::vector<std::string> ids;
  // The ids have three digits, so the first blank is at index 3 and the search from 4 finds the
  // second: "134 b 1" is cut to "134 b".
  for (const auto& r : seen) ids.push_back(r.substr(0, r.find(' ', 4)));
  EXPECT_EQ(ids, (std::vector<std::string>{"231 s", "239 e", "240 e", "241 b", "242 b", "134 b",
                                           "150 b", "106 e", "170 b", "168 b", "110 v", "151 e",
                                           "151 e", "104 b"}));
  EXPECT_EQ(seen[1], "239 e 1");
  EXPECT_EQ(seen[5], "134 b 1");
  EXPECT_EQ(seen[7], "106 e 2");
  EXPECT_EQ(seen[11], "151 e 1");
}

}  // namespace
