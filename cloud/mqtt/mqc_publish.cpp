// Publish calls of the MQTT application layer: enveloped protocol messages and raw texts.
#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/mem/mem_pool.h"
#include "cloud/log/log_serv.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/port/sdk_port.h"
#include "cloud/port/sync_wait.h"
#include "cloud/records/gw_view.h"

namespace {
// The counter behind sf_get_serial_no. It needs the separate flag because a random start may
// itself be 0.
struct SerialNo {
  std::mutex mu;
  bool first = true;
  uint32_t serial = 0;
};
SerialNo& serial_no() {
  static SerialNo s;
  return s;
}
}  // namespace

uint32_t sf_get_serial_no(void) {
  SerialNo& s = serial_no();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.first) {
    // Only the start is limited to 16 bits, 0 to 65535. The count then goes on in 32 bits, so a
    // start of 65535 is followed by 65536.
    s.serial = sdk_random_u32() & 0xFFFF;
    s.first = false;
    PR_DEBUG("first serial number: %u", s.serial);
  }
  return s.serial++;
}

namespace {

// Seconds a synchronous publish waits beyond its own timeout, so that the completion can arrive
// before the wait gives up. A to_s of 10 waits 15 seconds; 0 counts as 15 and waits 20.
const uint32_t kSyncWaitSlackS = 5;

// A snapshot only: the link may drop right after it, so callers still have to look at the result
// of the publish itself.
bool online() {
  return mqc_get_conn_stat() == 1;
}

// Common path of the enveloped publishes: packs the text with its protocol and serial number, then
// hands the frame to the control client. It does not test the link, so a caller that wants to stop
// early when offline checks online() first.
int publish_enveloped(const std::string& topic, int32_t pro, uint32_t serial, const char* data,
                      uint8_t qos, uint32_t to_s, MQ_PUB_CB cb, void* prv) {
  PR_DEBUG("Send MQTT Msg.P:%d N:%u Q:%d", pro, serial, qos);
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  int r = pack_data_with_cmd(PACK_SRC_MQTT, data, pro, serial, &frame, &len);
  if (r != 0) {
    PR_ERR("pack_data_with_cmd err:%d", r);
    return r;
  }
  // Held until the function returns, so mqc_app_release cannot free the client in the middle of
  // the publish.
  MqcClientUse c;
  r = c.get() ? mqtt_publish_async(c.get(), topic.c_str(), qos, frame, len, to_s, cb, prv)
              : OPRT_MQ_OFFLINE;
  // The frame belongs to this function and is freed whether or not the publish was accepted.
  Free(frame);
  if (r != 0) PR_ERR("mqc_pub_async err:%d", r);
  return r;
}

// Builds a flat object of strings in the order given. cJSON does the escaping, so values may hold
// quotes or backslashes. The result is an empty string if printing fails.
std::string json_escape_object(std::initializer_list<std::pair<const char*, std::string>> kv) {
  cJSON* o = cJSON_CreateObject();
  for (auto& p : kv) cJSON_AddStringToObject(o, p.first, p.second.c_str());
  char* t = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  std::string s = t ? t : "";
  cJSON_free(t);
  return s;
}

}  // namespace

int __mqc_prot_data_rept(int32_t pro, uint32_t serial, const char* data, uint8_t qos, uint32_t to_s,
                         MQ_PUB_CB cb, void* prv_data) {
  // The serial number comes from the caller and the link is not tested here; the wrappers below do
  // that.
  if (!data) return -2;
  return publish_enveloped(mqc_app_pub_topic(), pro, serial, data, qos, to_s, cb, prv_data);
}

int mqc_prot_data_rept_async(int32_t pro, const char* data, uint8_t qos, uint32_t to_s,
                             MQ_PUB_CB cb, void* prv) {
  if (!online()) return OPRT_MQ_OFFLINE;
  // The number is drawn after the link test, so a call made while offline does not use one up.
  return __mqc_prot_data_rept(pro, sf_get_serial_no(), data, qos, to_s, cb, prv);
}

int mqc_prot_data_rept_seq(int32_t pro, const char* data) {
  if (!online()) return OPRT_MQ_OFFLINE;
  // QoS 0 without a callback: a return of 0 means that the message was handed over, not that the
  // broker has it.
  return __mqc_prot_data_rept(pro, sf_get_serial_no(), data, 0, 0, nullptr, nullptr);
}

int mqc_dp_report_async(SF_MSG_DATA_S* msg, uint32_t to_s, MQ_PUB_CB cb, void* prv) {
  if (!msg) return -2;
  if (!online()) return OPRT_MQ_OFFLINE;
  // Uses the serial number stored in the message instead of drawing a new one, so repeating the
  // same message keeps its number.
  return __mqc_prot_data_rept(PRO_DATA_PUSH, msg->serial, msg->data, 1, to_s, cb, prv);
}

int mqc_dp_report(SF_MSG_DATA_S* msg) {
  if (!msg) return -2;
  if (!online()) return OPRT_MQ_OFFLINE;
  return __mqc_prot_data_rept(PRO_DATA_PUSH, msg->serial, msg->data, 0, 0, nullptr, nullptr);
}

int mqc_p2p_data_rept_v41(void* ctx, const char* data) {
  // ctx is only tested for null; the signal goes out on the ordinary control topic.
  if (!ctx || !data) {
    PR_ERR("input failed");
    return -1;
  }
  return mqc_prot_data_rept_seq(PRO_IPC_P2P_SIGNAL, data);
}

int mqc_send_mqtt_msg_with_topic(const char* topic, int32_t pro, const char* data) {
  if (!topic || !data) return -2;
  // QoS 1 but no callback, so the caller does not learn whether an acknowledgement came.
  return publish_enveloped(topic, pro, sf_get_serial_no(), data, 1, 0, nullptr, nullptr);
}

int mqc_custom_pub_async(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos,
                         uint32_t to_s, MQ_PUB_CB cb, void* prv) {
  if (!data || !len || !topic) return -2;
  MqcClientUse c;
  // The link test and the publish use the same held client, so a release cannot come between them.
  // The bytes are sent as given, without an envelope.
  if (!c.get() || !get_mqtt_conn_stat(c.get())) {
    PR_DEBUG("mqc is offline");
    return OPRT_MQ_OFFLINE;
  }
  return mqtt_publish_async(c.get(), topic, qos, data, len, to_s, cb, prv);
}

int mqc_custom_pub_sync(const uint8_t* data, uint32_t len, const char* topic, uint8_t qos,
                        uint32_t to_s) {
  if (qos != 1) return -2;  // only QoS 1 has a completion
  auto w = std::make_shared<SyncWait>();
  // The reference goes to the completion callback, which may run after this call has stopped
  // waiting; the shared record must therefore outlive this function's own pointer.
  void* ref = SyncWait::ref(w);
  int r = mqc_custom_pub_async(data, len, topic, qos, to_s, SyncWait::complete, ref);
  if (r != 0) {
    // A refused publish leaves the reference with this function, so it is dropped here.
    SyncWait::drop(ref);
    PR_DEBUG("mqc_custom_pub_async err:%d", r);
    return r;
  }
  // The connection layer always completes a slot (ack, expiry or reconnect); the wait is
  // bounded all the same.
  return w->wait((to_s ? to_s : 15) + kSyncWaitSlackS, OPRT_MQ_QOS1_TIMEOUT);
}

int mqc_upgd_progress_rept_v41(uint32_t percent, const char* cid, uint8_t fw_tp) {
  if (percent > 100) {
    PR_ERR("input invalid:%u", percent);
    return -2;
  }
  if (!online()) return OPRT_MQ_OFFLINE;
  char body[160];
  // Closes both the inner and the outer object. A cid is put in front of the braces, so "ab" turns
  // this into ,"cid":"ab"}}.
  std::string tail = "}}";
  if (cid && *cid) {
    cJSON* q = cJSON_CreateString(cid);  // escaped and quoted
    char* qt = cJSON_PrintUnformatted(q);
    cJSON_Delete(q);
    if (!qt) return -3;
    tail = std::string(",\"cid\":") + qt + "}}";
    cJSON_free(qt);
  }
  // Progress is written as a string and the type as a number. With 40, type 9 and cid "ab" the
  // text is {"protocol":16,"data":{"progress":"40","firmwareType":9,"cid":"ab"}}.
  int n = snprintf(body, sizeof body,
                   "{\"protocol\":%d,\"data\":{\"progress\":\"%u\",\"firmwareType\":%d%s", 16,
                   percent, fw_tp, tail.c_str());
  // snprintf returns the length it wanted, so 160 or more means that the text was cut; it is then
  // refused rather than sent as broken JSON.
  if (n < 0 || (size_t)n >= sizeof body) return -3;
  MqcClientUse c;
  std::string topic = mqc_app_pub_topic();
  // Sent as plain JSON, with neither envelope nor serial number. The lambda captures nothing,
  // which lets it serve as a plain function pointer.
  return mqtt_publish_async(
      c.get(), topic.c_str(), 1, (const uint8_t*)body, (uint32_t)n, 0,
      [](int rc, void*) {
        if (rc) PR_ERR("report upgrade status through mqtt timeout..%d", rc);
      },
      nullptr);
}

int mqc_door_bell_press_generic(const char* etype, uint32_t timestamp, const char* suffix) {
  if (!etype || !suffix) return -2;
  GW_VIEW_S g = gw_view_get();
  char edata[32];
  // The key's CRC in hex without leading zeros, followed directly by the decimal time: 0x00AB12CD
  // and 1700000000 give "ab12cd1700000000". At most 18 characters, so the buffer is large enough.
  snprintf(edata, sizeof edata, "%x%u", sdk_crc32((const uint8_t*)g.local_key, strlen(g.local_key)),
           timestamp);
  std::string body = json_escape_object({{"etype", etype},
                                         {"edata", edata},
                                         {"devId", g.dev_id},
                                         {"filename", std::to_string(timestamp) + "." + suffix},
                                         {"time", std::to_string(timestamp)}});
  return publish_enveloped(mqc_app_pub_topic(), PRO_DOOR_BELL, sf_get_serial_no(), body.c_str(), 1,
                           0, nullptr, nullptr);
}

// Differs from the generic call in its fixed "doorbell" type and in leaving out the "time" field.
int mqc_door_bell_press(uint32_t timestamp, const char* suffix) {
  if (!suffix) return -2;
  GW_VIEW_S g = gw_view_get();
  char edata[32];
  snprintf(edata, sizeof edata, "%x%u", sdk_crc32((const uint8_t*)g.local_key, strlen(g.local_key)),
           timestamp);
  std::string body = json_escape_object({{"etype", "doorbell"},
                                         {"edata", edata},
                                         {"devId", g.dev_id},
                                         {"filename", std::to_string(timestamp) + "." + suffix}});
  return publish_enveloped(mqc_app_pub_topic(), PRO_DOOR_BELL, sf_get_serial_no(), body.c_str(), 1,
                           0, nullptr, nullptr);
}

int mqc_door_bell_answer(const char* data) {
  if (!data) return -2;
  // Text beyond 127 bytes is cut off. strnlen stops there too, so nothing further is read.
  std::string d(data, strnlen(data, 127));
  return publish_enveloped(mqc_app_pub_topic(), PRO_IPC_DOORBELL, sf_get_serial_no(), d.c_str(), 1,
                           0, nullptr, nullptr);
}

int mqc_log_notify(const char* uuid, const char* bucket, const char* path, const char* file_name,
                   const char* suffix) {
  if (!uuid || !bucket || !path || !file_name || !suffix) {
    PR_ERR("Param is null.");
    return -2;
  }
  GW_VIEW_S g = gw_view_get();
  std::string url = std::string(path) + "/" + file_name;
  // Path and file name together are limited to 127 characters, the slash between them included.
  url = url.substr(0, 127);
  cJSON* o = cJSON_CreateObject();
  cJSON_AddBoolToObject(o, "success", 1);
  cJSON_AddStringToObject(o, "devId", g.dev_id);
  cJSON_AddStringToObject(o, "logUrl", url.c_str());
  cJSON_AddStringToObject(o, "logSuf", suffix);
  cJSON_AddStringToObject(o, "uuid", uuid);
  cJSON_AddStringToObject(o, "bucket", bucket);
  char* t = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (!t) return -3;
  PR_DEBUG("resp:%s", t);
  // Returns OPRT_MQ_OFFLINE when there is no link; the notice is not kept for a later try.
  int r = mqc_prot_data_rept_seq(PRO_LOG_NOTIFY, t);
  if (r != 0) PR_ERR("mqc_prot_data_rept fails %d", r);
  cJSON_free(t);
  return r;
}

int mqc_get_wakeup_data(uint8_t* buf, uint32_t* len) {
  if (!buf || !len) {
    PR_ERR("input is null");
    return -2;
  }
  // len works both ways: it gives the room in buf on entry and the number of bytes written on
  // return. When the room is too small, neither is changed.
  if (*len < 9) {
    PR_ERR("the size of arr is too small  %u < 9", *len);
    return -2;
  }
  GW_VIEW_S g = gw_view_get();
  uint32_t crc = sdk_crc32((const uint8_t*)g.local_key, strlen(g.local_key));
  // The last four bytes are the CRC-32 of the local key, most significant first: 0x1A2B3C4D is
  // stored as 1A 2B 3C 4D.
  const uint8_t p[9] = {0x30,
                        0x07,
                        0x00,
                        0x01,
                        'w',
                        (uint8_t)(crc >> 24),
                        (uint8_t)(crc >> 16),
                        (uint8_t)(crc >> 8),
                        (uint8_t)crc};
  memcpy(buf, p, 9);
  *len = 9;
  return 0;
}

int mqc_get_heartbeat_data(uint8_t* buf, uint32_t* len) {
  if (!buf || !len) return -2;
  // Same rule for len as in mqc_get_wakeup_data, with room for 2 bytes needed.
  if (*len < 2) {
    PR_ERR("the size of arr is too small  %u < 2", *len);
    return -2;
  }
  buf[0] = 0xF0;
  buf[1] = 0x00;
  *len = 2;
  return 0;
}

namespace {
std::mutex g_lowpower_mu;
LOG_SEQ_S* g_lowpower_seq = nullptr;  // lives to the end of the process
}  // namespace

LOG_SEQ_S* mqc_lowpower_log_seq(void) {
  std::lock_guard<std::mutex> lk(g_lowpower_mu);
  return g_lowpower_seq;
}

int mqc_book_wakeup_topic(void) {
  if (!online()) return OPRT_MQ_OFFLINE;
  {
    // Testing and creating under one lock keeps two bookings at the same time from making two
    // sequences.
    std::lock_guard<std::mutex> lk(g_lowpower_mu);
    if (!g_lowpower_seq) {
      const int r = create_log_seq("lowpower", lowpower_err_log_seq_cb, &g_lowpower_seq);
      if (r != 0) {
        PR_ERR("create log seq <http> fail..%d", r);  // the wake-up topic is booked all the same
        // Left null so that the next booking tries again and mqc_lowpower_log_seq does not hand
        // out a half-made sequence.
        g_lowpower_seq = nullptr;
      }
    }
  }
  // The wake-up topic belongs to a low-power mode nothing in the gateway runs; messages on it
  // are not among the accepted topics.
  MqcClientUse c;
  return mqtt_book_wakeup_topic(c.get(), ("d/w/" + mqc_app_dev_id()).c_str());
}

int mqc_book_additional_topic(const char* topic) {
  MqcClientUse c;
  // Without a client the result is -1. The link state is not tested here, unlike in
  // mqc_book_wakeup_topic.
  return c.get() ? mqtt_book_additional_topic(c.get(), topic) : -1;
}

int mqc_add_topic_without_subcribe(const char* topic) {
  // Keeps the client from being freed until the topic has been added.
  MqcClientUse c;
  return c.get() ? mqtt_add_topic_without_subcribe(c.get(), topic) : -1;
}
