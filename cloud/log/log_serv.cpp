/*
 * Delivers log-sequence texts to the cloud over MQTT and runs remotely requested logging for a
 * limited time. A posted text is published on the message thread; if that fails it goes into
 * numbered spool files, which a timer drains one at a time, oldest first. A cloud request switches
 * on a log level, a UDP log or an MQTT log and starts a timer that ends it. Network access goes
 * through registered outlets, and the counters and file names are shared under one mutex.
 * Initialisation has to succeed before texts can be posted by message.
 */
#include "cloud/log/log_serv.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/hooks/hook_table.h"
#include "base/mem/mem_pool.h"
#include "cloud/log/log_forward.h"
#include "cloud/log/log_serv_internal.h"
#include "cloud/port/cmmod.h"
#include "cloud/port/sdk_port.h"
#include "cloud/records/gw_records.h"
#include "cloud/records/gw_view.h"
#include "platform/device_root.h"

namespace {
constexpr auto kOutletSlots =
    HOOK_SLOTS(LOG_SERV_OUTLETS_S, mq_conn_stat, mq_pub_sync, mq_pub_async, mq_log_req_reply,
               property_save, nw_status, rssi);

// With nothing registered the service is offline: it spools and retries as with the link down.
const LOG_SERV_OUTLETS_S kOutletsUnset = {
    HOOK_UNSET(mq_conn_stat, 0),
    HOOK_UNSET(mq_pub_sync, LOG_SERV_MQ_OFFLINE),
    HOOK_UNSET(mq_pub_async, LOG_SERV_MQ_OFFLINE),
    HOOK_UNSET(mq_log_req_reply, -1),
    HOOK_UNSET(property_save, -1),
    HOOK_UNSET(nw_status, 0),
    HOOK_UNSET(rssi, -1),
};

HookTable<LOG_SERV_OUTLETS_S> g_outlets("log service", kOutletsUnset, kOutletSlots);

// The publishes are called only when this says the link is up.
bool mq_online() {
  return log_serv_outlets().mq_conn_stat() == 1;
}
}  // namespace

void log_serv_set_outlets(const LOG_SERV_OUTLETS_S* outlets) {
  g_outlets.set(outlets);
}

const LOG_SERV_OUTLETS_S& log_serv_outlets(void) {
  return g_outlets.get();
}

namespace {

// Limits of the spool: 16 files of 1024 bytes, so about 16 KB of unsent texts at the most.
const uint32_t kFileMax = 1024;
const uint32_t kMaxFiles = 16;
const uint32_t kSyncMs = 5000;
const uint32_t kRunstatMs = 3600000;
const char* kStatName = "log_seq_stat";
const char* kNetCfgName = "net_cfg_log";
const uint16_t kNoMsgId = 0xFFFF;

struct LogServ {
  // Code that holds this mutex also writes log lines, so a log sink must not take it; the LAN sink
  // has udp_mu for that reason.
  std::mutex mu;  // counters, files and settings
  bool inited = false;
  std::string dir;
  std::string env;
  // max counts the stored files, first and last are the numbers of the oldest and newest. While
  // files exist, max is last - first + 1: logseq3 to logseq5 give first 3, last 5, max 3.
  uint32_t max = 0, first = 0, last = 0;
  // The log level from before the first localLog request; -1 while none has been saved.
  int32_t saved_level = -1;
  std::mutex udp_mu;  // the socket of the LAN log: never closed while a line is being sent
  std::atomic<int> udp_fd{-1};
  std::atomic<uint16_t> udp_port{0};
  std::atomic<uint32_t> udp_addr{0xFFFFFFFFu};  // network order; the limited broadcast by default
  int32_t prop_retry = 1;
  std::atomic<uint16_t> msgid{kNoMsgId};  // where other modules post sequence texts
  // The "cmmod" timer messages: time-outs of the three remote logging modes, run status,
  // property upload and the spool's sync.
  std::atomic<TM_MSG_S*> tm_local{nullptr};
  std::atomic<TM_MSG_S*> tm_lan{nullptr};
  std::atomic<TM_MSG_S*> tm_mqtt{nullptr};
  std::atomic<TM_MSG_S*> tm_runstat{nullptr};
  std::atomic<TM_MSG_S*> tm_prop{nullptr};
  std::atomic<TM_MSG_S*> tm_sync{nullptr};
};
LogServ& log_serv_state() {
  // Never destroyed: the message-module threads that spool into it run until the process ends.
  static LogServ* s = new LogServ;
  return *s;
}

// Starts (or restarts) a timer message once after ms, or every ms when cyclic.
void tm_start(const std::atomic<TM_MSG_S*>& tm, uint32_t ms, bool cyclic = false) {
  // A null timer, as before initialisation, is skipped without an error.
  if (TM_MSG_S* t = tm.load()) cmmod_start_tm_msg(t, ms, cyclic ? TIMER_CYCLE : TIMER_ONCE);
}

std::string topic(const char* kind) {
  return std::string("log/") + kind + "/" + gw_view_get().dev_id;
}

// The caller holds s.mu, so the three counters are written as one consistent set.
void write_stats(LogServ& s) {
  // The full buffer is written, zero padding included, so the file has a fixed size of 64 bytes.
  // The text needs at most 55: 25 fixed characters and three numbers of up to ten digits.
  char buf[64] = {};
  snprintf(buf, sizeof buf, "{\"max\":%u,\"last\":%u,\"first\":%u}", s.max, s.last, s.first);
  std::string p = s.dir + kStatName;
  FILE* f = fopen(p.c_str(), "wb");
  if (!f) return;
  fwrite(buf, 1, sizeof buf, f);
  fflush(f);
  fsync(fileno(f));
  fclose(f);
}

void read_stats(LogServ& s) {
  // The counters start from 0, so a missing, empty or unreadable file leaves an empty spool.
  s.max = s.first = s.last = 0;
  FILE* f = fopen((s.dir + kStatName).c_str(), "rb");
  if (!f) {
    PR_DEBUG("log stats open fail,creat it\n");
    write_stats(s);
    return;
  }
  char buf[65] = {};
  size_t n = fread(buf, 1, 64, f);
  fclose(f);
  if (!n) {
    PR_ERR("log stats ufread fail.");
    return;
  }
  // strnlen cuts off the zero padding. If parsing fails, j is null; the cJSON calls below accept
  // that and the number checks fail.
  cJSON* j = cJSON_ParseWithLength(buf, strnlen(buf, n));
  cJSON* mx = cJSON_GetObjectItem(j, "max");
  cJSON* la = cJSON_GetObjectItem(j, "last");
  cJSON* fi = cJSON_GetObjectItem(j, "first");
  if (cJSON_IsNumber(mx) && cJSON_IsNumber(la) && cJSON_IsNumber(fi) && mx->valueint >= 0 &&
      mx->valueint <= (int)kMaxFiles) {
    s.max = (uint32_t)mx->valueint, s.last = (uint32_t)la->valueint,
    s.first = (uint32_t)fi->valueint;
    PR_DEBUG("read from uf. max:%u first:%u last:%u", s.max, s.first, s.last);
  } else {
    PR_ERR("parse log seq fail.");
  }
  cJSON_Delete(j);
}

// Appends text and a "/" to a file of at most 1024 bytes: 0, -999 full, -1000 short, -1001 open.
int append_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) {
    PR_ERR("fopen error");
    return -1001;
  }
  long size = ftell(f);
  // The extra 1 is the closing "/". With 900 bytes stored, a text of 123 still fits (1024), while
  // one of 124 makes 1025 and returns -999.
  if ((uint64_t)size + text.size() + 1 > kFileMax) {
    PR_DEBUG("file %s is out of range %ld %zu", path.c_str(), size, text.size());
    fclose(f);
    return -999;
  }
  // The "/" separates the texts of one file and also marks the last one as complete; read_file
  // checks for it.
  std::string rec = text + "/";
  size_t w = fwrite(rec.data(), 1, rec.size(), f);
  fflush(f);
  fsync(fileno(f));
  fclose(f);
  if (w != rec.size()) {
    PR_ERR("ufwrite err %zu %zu", w, rec.size());
    return -1000;
  }
  return 0;
}

// Reads a stored file back as one text (its final "/" removed): 0, -7 missing, -1 bad.
int read_file(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    PR_DEBUG("has no %s file", path.c_str());
    return -7;
  }
  // One byte more than a file may have, so that an oversized file shows up as n > kFileMax and is
  // not silently cut.
  char buf[kFileMax + 1];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (n == 0 || n > kFileMax) {
    PR_ERR("file %s length is not right %zu", path.c_str(), n);
    unlink(path.c_str());
    return -1;
  }
  if (buf[n - 1] != '/') {
    PR_ERR("file %s end char is not right  %s", path.c_str(), "");
    return -1;
  }
  // Texts stored as "a/b/" come back as "a/b" and are uploaded as one message.
  out.assign(buf, n - 1);
  return 0;
}

int upload_log_seq(const std::string& text) {
  if (text.empty()) {
    PR_ERR("runstat log invalid");
    return -2;
  }
  if (!mq_online()) return LOG_SERV_MQ_OFFLINE;
  return log_serv_outlets().mq_pub_sync((const uint8_t*)text.data(), (uint32_t)text.size(),
                                        topic("log_seq").c_str(), 1, 0);
}

void spool(LogServ& s, const std::string& text) {
  std::lock_guard<std::mutex> lk(s.mu);
  std::string path = s.dir + "logseq" + std::to_string(s.last);
  int r = append_file(path, text);
  // Full file: go on with the next number, unless 16 files exist already, in which case the new
  // text is dropped and the older ones are kept.
  if (r == -999) {
    if (s.max >= kMaxFiles) {
      PR_ERR("local max log_seq reach max.%u", s.max);
      return;
    }
    PR_DEBUG("file %s is full,open another one", path.c_str());
    path = s.dir + "logseq" + std::to_string(s.last + 1);
    // The counters move on only after the write succeeded, so a failed append does not make them
    // point to a file that is not there.
    if (append_file(path, text) == 0) {
      s.max++;
      s.last++;
      PR_DEBUG("write log_seq. name:%s max:%u last:%u", path.c_str(), s.max, s.last);
      write_stats(s);
    }
    return;
  }
  if (r != 0) {
    PR_ERR("write file %s failed %d", path.c_str(), r);
    return;
  }
  // The first text of an empty spool has just created a file, which has to be counted or sync_tick
  // would see nothing to send.
  if (s.max == 0) {
    s.max = 1;
    write_stats(s);
  }
}

void handle_log_seq(const std::string& text) {
  LogServ& s = log_serv_state();
  int r = upload_log_seq(text);
  if (r == 0) {
    PR_DEBUG("upload log_seq success.%s", text.c_str());
  } else {
    PR_DEBUG("upload log seq fail. %d save to uf", r);
    spool(s, text);
  }
  // Also started after a successful upload: the link evidently works, so older texts in the spool
  // get their turn.
  tm_start(s.tm_sync, kSyncMs);
}

// A sequence text posted to the service's message id, on the "cmmod" thread; the text is ours.
void mid_handle_log_seq_cb(MESSAGE_S* msg) {
  if (!msg || !msg->data) return;
  std::string text((const char*)msg->data, strnlen((const char*)msg->data, msg->len));
  // The copy above was taken first, so the message can be freed before the upload, which may take
  // a while.
  Free(msg->data);
  handle_log_seq(text);
}

// Drains the spool: at most one stored file per tick, so "cmmod" is never held long.
void sync_tick() {
  LogServ& s = log_serv_state();
  if (!mq_online()) {
    tm_start(s.tm_sync, kSyncMs);
    return;
  }
  std::string text;
  std::string ncpath;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    ncpath = s.dir + kNetCfgName;
  }
  // The network configuration log has a file of its own outside the counters. It goes first, and
  // if its upload fails the numbered files wait too, since they would use the same link.
  if (read_file(ncpath, text) == 0) {
    int r = upload_log_seq(text);
    if (r != 0) {
      PR_ERR("upload loq seq %s fail %d. try next time", ncpath.c_str(), r);
      tm_start(s.tm_sync, kSyncMs);
      return;
    }
    unlink(ncpath.c_str());
    PR_DEBUG("upolad net_cfg log: %s", text.c_str());
  }
  std::string path;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    PR_DEBUG("%u  %u", s.first, s.max);
    // Nothing left: the timer is not started again. The next text through handle_log_seq starts
    // it.
    if (s.max == 0) {
      if (s.first || s.last) {
        PR_DEBUG("all log seq uploaded");
        s.first = s.last = 0;
        write_stats(s);
      }
      return;
    }
    path = s.dir + "logseq" + std::to_string(s.first);
  }
  // The lock is not held during reading and uploading, so a slow publish does not block threads
  // that need the counters.
  int rr = read_file(path, text);
  if (rr == 0) {
    int r = upload_log_seq(text);
    if (r != 0) {
      PR_ERR("upload loq seq %s fail %d. try next time", path.c_str(), r);
      tm_start(s.tm_sync, kSyncMs);
      return;
    }
  } else {
    // An unreadable file is not retried but removed below like a sent one; otherwise it would
    // block the files behind it.
    PR_ERR("read log file failed. %s %d", path.c_str(), rr);
  }
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // The lock was released in between, so another call may have removed this file. Without the
    // check, first and max would move twice for one file.
    if (s.max == 0 || path != s.dir + "logseq" + std::to_string(s.first))
      return;  // drained meanwhile
    unlink(path.c_str());
    s.first++;
    s.max--;
    if (s.max == 0) s.first = s.last = 0;
    write_stats(s);
  }
  tm_start(s.tm_sync, 100);  // next file on the next tick
}

void runstat_tick() {
  cJSON* o = cJSON_CreateObject();
  int8_t rssi = 0;
  // The result is not looked at: if the outlet leaves the variable alone, 0 is reported.
  log_serv_outlets().rssi(&rssi);
  cJSON_AddNumberToObject(o, "time", sdk_time_s());
  cJSON_AddNumberToObject(o, "sum-t", sdk_sum_time_s());
  cJSON_AddNumberToObject(o, "mem", -1);
  cJSON_AddNumberToObject(o, "rssi", rssi);
  char* t = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (!t) return;
  PR_DEBUG("runstat:%s", t);
  // Published directly, not spooled: while the link is down this report is lost and the next one
  // comes an hour later.
  log_serv_upload_custom_runstat_log(t);
  cJSON_free(t);
}

void property_tick() {
  LogServ& s = log_serv_state();
  // Until the status is 2, the function just looks again every second. This waiting does not use
  // up retries.
  if (log_serv_outlets().nw_status() != 2) {
    tm_start(s.tm_prop, 1000);
    return;
  }
  std::string env;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    env = s.env;
  }
  uint8_t* old = nullptr;
  uint32_t len = 0;
  // The record holds the value of the last successful upload, so an unchanged environment is not
  // uploaded again after a restart.
  if (wd_common_read("em_sys_env", &old, &len) == 0 && old) {
    bool same = std::string((const char*)old, strnlen((const char*)old, len)) == env;
    wd_common_free_data(old);
    if (same) {
      PR_DEBUG("env %s same. need not to update", env.c_str());
      return;
    }
  } else {
    PR_DEBUG("load env fail. maybe not exist.");
  }
  cJSON* inner = cJSON_CreateObject();
  cJSON_AddStringToObject(inner, "embed_sys_env", env.c_str());
  char* it = cJSON_PrintUnformatted(inner);
  cJSON_Delete(inner);
  cJSON* outer = cJSON_CreateObject();
  // The inner object goes in as a string, not as a nested object. For the environment "prod" the
  // body is {"value":"{\"embed_sys_env\":\"prod\"}"}.
  cJSON_AddStringToObject(outer, "value", it ? it : "");
  cJSON_free(it);
  char* body = cJSON_PrintUnformatted(outer);
  cJSON_Delete(outer);
  if (!body) return;
  PR_DEBUG("update property:%s", body);
  int r = log_serv_outlets().property_save(body);
  cJSON_free(body);
  if (r == 0) {
    // Written only after the upload succeeded; a failed one is thus tried again at the next start.
    // At most 47 bytes are copied, which leaves a terminating zero.
    uint8_t rec[48] = {};
    memcpy(rec, env.data(), env.size() < 47 ? env.size() : 47);
    wd_common_write("em_sys_env", rec, sizeof rec);
    return;
  }
  s.prop_retry += 2;
  if (s.prop_retry > 49) return;
  // A random wait that spreads out with each failure: prop_retry 3 gives 1 to 3 seconds, 49 gives
  // 1 to 49. It starts at 1 and grows by 2, so the 25th failure makes it 51 and ends the retries.
  uint32_t next = (sdk_random_u32() % (uint32_t)s.prop_retry) * 1000 + 1000;
  PR_ERR("http_gw_property_save error:%d next:%u %d", r, next, s.prop_retry);
  tm_start(s.tm_prop, next);
}

// Runs under the log's mutex: it logs nothing, and udp_mu is never held while logging.
void udp_sink(const char* line) {
  LogServ& s = log_serv_state();
  // Held across sendto, so the time-out callback cannot close the descriptor, and have its number
  // reused, in the middle of a send.
  std::lock_guard<std::mutex> lk(s.udp_mu);
  int fd = s.udp_fd.load();
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.udp_port.load());
  sa.sin_addr.s_addr = s.udp_addr.load();
  // The terminating zero is sent too. MSG_DONTWAIT drops the line if the socket is not ready, as
  // waiting here would hold up all threads that log.
  sendto(fd, line, strlen(line) + 1, MSG_DONTWAIT, (sockaddr*)&sa, sizeof sa);
}

// With extra, "data" is that plain string and ok is ignored; without it, "data" is an object such
// as {"ret":true}.
void answer(const char* req, bool ok, const char* extra = nullptr) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "reqType", req);
  if (extra) {
    cJSON_AddStringToObject(o, "data", extra);
  } else {
    cJSON* d = cJSON_AddObjectToObject(o, "data");
    cJSON_AddBoolToObject(d, "ret", ok);
  }
  char* t = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (t) log_serv_outlets().mq_log_req_reply(t);
  cJSON_free(t);
}

void tmm_local_log_timeout_cb(TM_MSG_S*) {
  LogServ& x = log_serv_state();
  PR_NOTICE("timeout. restore log level:%d", x.saved_level);
  // saved_level is kept after restoring, so a later request still returns to the same original
  // level.
  if (x.saved_level >= 0) log_set_level(static_cast<LOG_LEVEL_E>(x.saved_level));
}

void tmm_lan_log_timeout_cb(TM_MSG_S*) {
  PR_NOTICE("timeout. close udp log");
  // Removed before udp_mu is taken. The sink takes udp_mu under the log's mutex, so touching the
  // log with udp_mu held would take the two in the opposite order and could deadlock.
  log_del_output("lanLog");
  // A sink already called keeps running after its removal: the socket closes under its lock.
  std::lock_guard<std::mutex> lk(log_serv_state().udp_mu);
  int fd = log_serv_state().udp_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

void tmm_mqtt_rlog_timeout_cb(TM_MSG_S*) {
  PR_NOTICE("timeout. close mqtt log");
  // This joins the forwarding thread, so a publish in progress delays the callback until it
  // returns.
  log_forward_stop();
}

void tmm_runstat_log_cb(TM_MSG_S*) {
  runstat_tick();
}
void tmm_upload_property_cb(TM_MSG_S*) {
  property_tick();
}
void tmm_sync_log_seq_cb(TM_MSG_S*) {
  sync_tick();
}

// Unregisters the message id and releases the timer messages (a failed start, or a restart).
void release_handles(LogServ& s) {
  // Exchanging the id first makes later posts fail with -1 instead of using an unregistered id.
  // Each timer is swapped out the same way, so a second call finds null and releases nothing
  // twice.
  uint16_t id = s.msgid.exchange(kNoMsgId);
  if (id != kNoMsgId) cmmod_unreg_own_msgcb(id, mid_handle_log_seq_cb);
  for (auto* tm : {&s.tm_local, &s.tm_lan, &s.tm_mqtt, &s.tm_runstat, &s.tm_prop, &s.tm_sync})
    if (TM_MSG_S* t = tm->exchange(nullptr)) cmmod_release_tm_msg(t);
}

}  // namespace

int log_serv_init(const char* env, const char* log_dir) {
  LogServ& s = log_serv_state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.inited) return 0;
  s.saved_level = -1;
  int r = cmmod_init();
  if (r != 0) {
    PR_ERR("cmmod_init fail. %d", r);
    return r;
  }
  // The two arrays belong together by index: callback i is given to timer i. A new timer needs an
  // entry at the same place in both, and one in release_handles.
  const TM_MSG_CB cbs[] = {tmm_local_log_timeout_cb, tmm_lan_log_timeout_cb,
                           tmm_mqtt_rlog_timeout_cb, tmm_runstat_log_cb,
                           tmm_upload_property_cb,   tmm_sync_log_seq_cb};
  std::atomic<TM_MSG_S*>* tms[] = {&s.tm_local,   &s.tm_lan,  &s.tm_mqtt,
                                   &s.tm_runstat, &s.tm_prop, &s.tm_sync};
  // The loop stops at the first error, and the slots not reached stay null, which release_handles
  // skips.
  for (size_t i = 0; i < sizeof tms / sizeof tms[0] && r == 0; i++) {
    TM_MSG_S* tm = nullptr;
    if ((r = cmmod_cr_tm_msg_hand(cbs[i], nullptr, &tm)) != 0)
      PR_ERR("create tm msg fail. %d", r);
    else
      *tms[i] = tm;
  }
  uint16_t id = kNoMsgId;
  if (r == 0 && (r = cmmod_get_free_msgid(&id)) != 0) {
    PR_ERR("cmmod_get_free_msgid fail. %d", r);
  } else if (r == 0 && (r = cmmod_reg_msgcb(id, mid_handle_log_seq_cb)) != 0) {
    PR_ERR("cmmod_reg_msgcb fail. %d", r);
    cmmod_unreg_own_msgcb(id, mid_handle_log_seq_cb);  // the id taken goes back
  } else if (r == 0) {
    // Stored last, after the callback is registered, so no one can post to an id that nobody
    // handles.
    s.msgid = id;
  }
  if (r != 0) {
    // No timer has been started yet, so releasing them under s.mu does not wait for a callback
    // that wants the same lock.
    release_handles(s);
    return r;
  }
  s.dir = plat::device_path(log_dir ? std::string(log_dir).substr(0, 63) : "./");
  if (s.dir.empty() || s.dir.back() != '/') s.dir += "/";
  read_stats(s);
  // Files left from an earlier run are sent even if no new text is ever posted.
  tm_start(s.tm_sync, kSyncMs);
  tm_start(s.tm_runstat, kRunstatMs, true);
  if (env) {
    // 47 characters and a terminator fill the 48-byte record that property_tick writes. A longer
    // value would be cut there and never compare equal again.
    s.env = std::string(env).substr(0, 47);
    tm_start(s.tm_prop, 1000);
  }
  // Set at the very end, so a failed start can be tried again.
  s.inited = true;
  PR_NOTICE("log serv init success");
  return 0;
}

uint16_t log_serv_get_msgid(void) {
  return log_serv_state().msgid.load();
}

int log_serv_upload_custom_seq_log(const char* text) {
  if (!text) {
    PR_ERR("seq log is null");
    return -2;
  }
  uint16_t id = log_serv_state().msgid.load();
  if (id == kNoMsgId) {
    PR_ERR("log serv not inited");
    return -1;
  }
  // The terminator is sent along. post_rendered frees its text right after this call, so the
  // message must have its own copy.
  return cmmod_post_msg_copy(id, text, (uint32_t)strlen(text) + 1);
}

static void post_rendered(LOG_SEQ_S* seq) {
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) != 0 || !text) {
    PR_ERR("err log is NULL");
    return;
  }
  log_serv_upload_custom_seq_log(text);
  Free(text);
}

void log_serv_handle_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t, uint8_t repeat) {
  // Limits the reports of an error that keeps coming: repeats 0, 5, 10 and so on are posted.
  // Eleven equal errors in a row give three posts, the first of them at once.
  if (seq && repeat % 5 == 0) post_rendered(seq);
}

void log_serv_handle_mqtt_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t, uint8_t repeat) {
  // As above, but with every tenth repeat.
  if (seq && repeat % 10 == 0) post_rendered(seq);
}

void lowpower_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t, uint8_t) {
  if (seq) post_rendered(seq);
}

void log_serv_handle_netcfg_err_log_seq_cb(LOG_SEQ_S* seq, uint32_t, uint8_t) {
  char* text = nullptr;
  if (!seq || make_log_seq_string(seq, &text) != 0 || !text) return;
  std::string t = text;
  Free(text);
  // The rendered text starts with the name and " | ", so the part before the first space is the
  // name.
  std::string name = t.substr(0, t.find(' '));
  PR_DEBUG("write %s log ", name.c_str());
  if (name != "ap_cfg" && name != "smt_cfg") return;
  LogServ& s = log_serv_state();
  std::lock_guard<std::mutex> lk(s.mu);
  // Stored and not posted, as a failed network setup may well leave no link; a later sync_tick
  // uploads the file. Once it is full, new texts are dropped with an error line.
  int r = append_file(s.dir + kNetCfgName, t);
  if (r == 0)
    PR_DEBUG("%s write succ", name.c_str());
  else
    PR_ERR("%s write failed %d", name.c_str(), r);
}

static int upload_custom(const char* kind, const char* text) {
  if (!text || !*text) {
    PR_ERR("runstat log invalid");
    return -2;
  }
  // These texts are not spooled: offline, the caller gets the code back and the text is gone.
  if (!mq_online()) return LOG_SERV_MQ_OFFLINE;
  return log_serv_outlets().mq_pub_async((const uint8_t*)text, (uint32_t)strlen(text),
                                         topic(kind).c_str(), 0, 0, nullptr, nullptr);
}

int log_serv_upload_custom_runstat_log(const char* text) {
  return upload_custom("runstat", text);
}
int log_serv_upload_custom_realtime_log(const char* text) {
  return upload_custom("realtime", text);
}

int log_serv_handle_mqtt_req(cJSON* root) {
  if (!root) {
    PR_ERR("input invalid");
    return -2;
  }
  cJSON* data = cJSON_GetObjectItem(root, "data");
  // Fields are read from root.data and its inner data object. A missing level is no problem here,
  // as cJSON returns null for a member of null.
  cJSON* req = cJSON_GetObjectItem(data, "reqType");
  cJSON* inner = cJSON_GetObjectItem(data, "data");
  if (!cJSON_IsString(req)) {
    PR_ERR("reqType not in json");
    // Malformed requests return -803 without a reply to the cloud, whereas an unknown reqType is
    // answered and counts as handled.
    return -803;
  }
  if (!inner) {
    PR_ERR("data not in json");
    return -803;
  }
  LogServ& s = log_serv_state();
  const char* r = req->valuestring;
  cJSON* ts = cJSON_GetObjectItem(inner, "ts");
  uint32_t now = sdk_time_s();
  bool known = !strcmp(r, "localLog") || !strcmp(r, "lanLog") || !strcmp(r, "mqttRLog");
  if (!known) {
    answer(r, false, "not support");
    return 0;
  }
  cJSON* level = cJSON_GetObjectItem(inner, "level");
  cJSON* port = cJSON_GetObjectItem(inner, "port");
  // A port outside 1..65535 would be cut to another one: it counts as missing.
  bool bad_port = !cJSON_IsNumber(port) || port->valuedouble < 1 || port->valuedouble > 65535;
  if (!cJSON_IsNumber(ts) || (!strcmp(r, "localLog") && !cJSON_IsNumber(level)) ||
      (!strcmp(r, "lanLog") && bad_port)) {
    PR_ERR("%s", !strcmp(r, "localLog") ? "level ts not in json"
                 : !strcmp(r, "lanLog") ? "port ts not in json"
                                        : "ts not in json");
    return -803;
  }
  // ts is the end time in seconds on the device's clock, not a duration. With now = 1000 and ts =
  // 1600 the mode lasts 600000 ms.
  uint32_t eff = (uint32_t)ts->valuedouble;
  if (eff <= now) {
    PR_ERR("eff:%u <= curr:%u . time invalid", eff, now);
    answer(r, false);
    return -1;
  }
  uint32_t ms = (eff - now) * 1000;
  if (!strcmp(r, "localLog")) {
    {
      std::lock_guard<std::mutex> lk(s.mu);
      // Saved only once. A second request while the first still runs would otherwise take the
      // raised level for the original one.
      if (s.saved_level < 0) {
        int32_t cur = -1;
        if (log_get_level(&cur) == 0) s.saved_level = cur;
        PR_DEBUG("get default log level:%d", s.saved_level);
      }
    }
    log_set_level(static_cast<LOG_LEVEL_E>(level->valueint));
    PR_NOTICE("set log level:%d eff:%u curr:%u", level->valueint, eff, now);
    tm_start(s.tm_local, ms);
  } else if (!strcmp(r, "lanLog")) {
    PR_NOTICE("udp log port:%d eff:%u curr:%u", port->valueint, eff, now);
    s.udp_port = (uint16_t)port->valueint;
    int opened = -2;
    {
      std::lock_guard<std::mutex> lk(s.udp_mu);
      // An open socket is kept: a repeated request just changes the port and restarts the
      // time-out.
      if (s.udp_fd < 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        s.udp_fd = fd;
        opened = fd;
      }
    }
    // Logged after udp_mu is released: the line may go through udp_sink, which takes that mutex
    // and would block forever. The value -2 means that no socket had to be opened.
    if (opened != -2) PR_DEBUG("open udp log fd:%d", opened);
    log_add_output("lanLog", udp_sink);
    tm_start(s.tm_lan, ms);
  } else {
    PR_NOTICE("mqtt log open eff:%u curr:%u", eff, now);
    if (const int rc = log_forward_start(); rc != 0) {
      PR_ERR("mqtt log not opened %d", rc);
      answer(r, false);
      // Returns before the timer starts, since there is nothing to switch off.
      return rc;
    }
    tm_start(s.tm_mqtt, ms);
  }
  answer(r, true);
  return 0;
}

int log_serv_set_lan_log_addr(const char* ipv4) {
  in_addr a{};
  if (!ipv4 || inet_pton(AF_INET, ipv4, &a) != 1) {
    PR_ERR("lan log address invalid");
    return -2;
  }
  // inet_pton already delivers network order, which is what the sink puts into the address;
  // converting it here would swap the bytes.
  log_serv_state().udp_addr = a.s_addr;
  return 0;
}

// Runs the tick on the caller's thread, uploads included, so it can take as long as a synchronous
// publish.
void log_serv_sync_now(void) {
  sync_tick();
}
void log_serv_post_seq_text(const char* text) {
  handle_log_seq(text ? text : "");
}
// All three are read under one lock, so they belong to the same moment. The pointers must not be
// null.
void log_serv_counters(uint32_t* max, uint32_t* first, uint32_t* last) {
  std::lock_guard<std::mutex> lk(log_serv_state().mu);
  *max = log_serv_state().max, *first = log_serv_state().first, *last = log_serv_state().last;
}
void log_serv_reset_for_restart(void) {
  // Outside the lock: a release waits for its callback, which may be taking the lock.
  release_handles(log_serv_state());
  std::lock_guard<std::mutex> lk(log_serv_state().mu);
  // The next log_serv_init then creates new handles and reads the counters from the file again.
  log_serv_state().inited = false;
}
