/*
 * Runs a second broker connection for media flow data, with its own client, topics and handler
 * table under one mutex. A record to send is packed by mqc_media_pack_flow into an encrypted frame
 * with a checksum and published with QoS 1. Incoming messages pass through the control channel's
 * decoder and go to the first handler with their number. mqc_media_init has to succeed first;
 * until then a publish with either call returns OPRT_MQ_OFFLINE.
 */
#include "cloud/mqtt/mqc_media.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/mem/mem_pool.h"
#include "cloud/mqtt/envelope.h"
#include "cloud/mqtt/mqc_app_internal.h"
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/nw_status.h"
#include "cloud/port/sdk_port.h"
#include "cloud/port/sync_wait.h"
#include "cloud/records/gw_cntl.h"
#include "cloud/records/gw_view.h"

namespace {

const int kMaxHandlers = 5;

struct Media {
  std::mutex mu;
  MQTT_CLIENT_S* client = nullptr;
  std::string pub_topic;
  struct {
    int32_t pro;
    MQ_PRO_HANDLE_CB cb;
  } handlers[kMaxHandlers];
  // Not reset by mqc_media_init, so handlers may be registered before it as well as after.
  int cnt = 0;
};
Media& media() {
  static Media m;
  return m;
}

void recv_cb(const uint8_t* data, uint32_t len) {
  // Messages are dropped in two upgrade states here, while the control channel checks only
  // EXT_STAT_UPGRADING.
  int ext = get_gw_ext_stat();
  if (ext == EXT_STAT_UPGRADING || ext == EXT_STAT_DEV_UPGRADING) {
    PR_ERR("gateway at upgrade status. %d", ext);
    return;
  }
  char* text = nullptr;
  cJSON* root = mqc_decode_message(data, len, &text);
  if (!root) return;  // logged by the decoder
  int32_t pro = cJSON_GetObjectItem(root, "protocol")->valueint;
  MQ_PRO_HANDLE_CB cb = nullptr;
  {
    std::lock_guard<std::mutex> lk(media().mu);
    // The condition on cb ends the search at the first match, so an earlier registration wins.
    for (int i = 0; i < media().cnt && !cb; i++)
      if (media().handlers[i].pro == pro) cb = media().handlers[i].cb;
  }
  // Called after the lock is let go, so a handler may use the functions of this connection that
  // take it.
  if (!cb || cb(root) != 0) {
    PR_ERR("MQ Not Find %d Or Handler Err", pro);
    PR_ERR("error:%s", text);
  }
  cJSON_Delete(root);
  Free(text);
}

int permit_cb() {
  if (get_gw_nw_status() == 0) {
    PR_ERR("cannot connect mqtt-media. get_gw_nw_status:%d", 0);
    return -1;
  }
  // The same activation limit as in mqc_media_init, tested again whenever permission to connect is
  // asked for.
  if (gw_view_get().wsm_stat < 2) return -1;
  return 1;
}

MQTT_CLIENT_S* client() {
  std::lock_guard<std::mutex> lk(media().mu);
  return media().client;
}

}  // namespace

int mqc_media_pack_flow(const MEDIA_FLOW_DATA_S* dt, const char* local_key, std::string& frame) {
  // AES-128 takes a 16-byte key, so a shorter string is refused and only the first 16 characters
  // of a longer one count.
  if (!dt || !local_key || strlen(local_key) < 16) return -2;
  // Copies the 13-byte header to get the size and layout, then overwrites it field by field from
  // dt. An id of 0x1234 becomes the bytes 12 34 whatever the byte order of the host. The offsets
  // hold only while the struct stays packed.
  std::string body(reinterpret_cast<const char*>(dt), sizeof(MEDIA_FLOW_DATA_S));
  // Integers most significant byte first.
  uint8_t* b = reinterpret_cast<uint8_t*>(&body[0]);
  b[0] = dt->id >> 8, b[1] = dt->id & 0xFF;
  b[2] = dt->posix >> 24, b[3] = dt->posix >> 16, b[4] = dt->posix >> 8, b[5] = dt->posix & 0xFF;
  b[6] = dt->step;
  b[7] = dt->offset >> 24, b[8] = dt->offset >> 16, b[9] = dt->offset >> 8,
  b[10] = dt->offset & 0xFF;
  b[11] = dt->len >> 8, b[12] = dt->len & 0xFF;
  // The caller must have dt->len readable bytes behind the header; with a len of 100 the plain
  // body is 113 bytes.
  body.append(reinterpret_cast<const char*>(dt->data), dt->len);
  std::string ct;
  if (sdk_aes128_ecb_encrypt(reinterpret_cast<const uint8_t*>(local_key),
                             (const uint8_t*)body.data(), body.size(), ct) != 0)
    return -1;
  // The length is that of the encrypted body, not the plain one: 128 bytes of ciphertext give 00
  // 80.
  frame.assign({'\x55', '\xAA', 0, 0, 0, 0, (char)(ct.size() >> 8), (char)(ct.size() & 0xFF)});
  frame += ct;
  // Computed before the four checksum bytes are added, so it covers the 8 header bytes and the
  // ciphertext.
  uint32_t crc = sdk_crc32((const uint8_t*)frame.data(), frame.size());
  frame.push_back((char)(crc >> 24));
  frame.push_back((char)(crc >> 16));
  frame.push_back((char)(crc >> 8));
  frame.push_back((char)crc);
  return 0;
}

int mqc_media_init(void) {
  GW_VIEW_S g = gw_view_get();
  if (g.wsm_stat < 2) {
    PR_ERR("mqtt media start fail, dev not actived. %d", g.wsm_stat);
    return -1;
  }
  if (!g.mqm_url[0]) {
    PR_ERR("media mqtt url is empty, init fail.");
    return -1;
  }
  if (client()) return 0;
  PR_NOTICE("MQTT Media URL:%s Port:%d", g.mqm_url, 1883);
  std::string sub = std::string("d/m/i/") + g.dev_id;
  std::string user = std::string(g.dev_id).substr(0, 31);
  std::string pw = sdk_md5_mid16(g.sec_key);
  MQ_CLIENT_IF_S mi{sub.c_str(), g.dev_id, user.c_str(), pw.c_str()};
  const char* hosts[] = {g.mqm_url};
  MQTT_CLIENT_S* c = nullptr;
  int r = create_mqtt_hand(hosts, 1, g.mq_port, 0, &mi, 0, recv_cb, &c);
  if (r != 0) {
    PR_ERR("create_mqtt_hand error:%d", r);
    return r;
  }
  mqtt_register_cb(
      c, [] { PR_NOTICE("mqtt-media connected success"); },
      [] { PR_NOTICE("mqtt-media is disconnected"); },
      [](uint8_t n) { PR_ERR("mqtt-media connect is denyed. %d", n); }, permit_cb, nullptr);
  r = mqtt_client_start(c, "mq_medial_task");
  if (r != 0) {
    PR_ERR("start mqtt-media client fails %d", r);
    mqtt_client_release(c);
    return r;
  }
  std::lock_guard<std::mutex> lk(media().mu);
  // Stored only once the start has succeeded, so the failure paths above have no shared state to
  // undo.
  media().client = c;
  media().pub_topic = std::string("d/m/o/") + g.dev_id;
  PR_DEBUG("mqtt-media send topic:%s", media().pub_topic.c_str());
  return 0;
}

int mqc_media_register_cb(int32_t pro, MQ_PRO_HANDLE_CB handle) {
  std::lock_guard<std::mutex> lk(media().mu);
  if (media().cnt >= kMaxHandlers) {
    PR_ERR("cannot register cbs. reach max %d", kMaxHandlers);
    return -2;
  }
  media().handlers[media().cnt++] = {pro, handle};
  return 0;
}

int mqc_media_get_conn_stat(void) {
  return get_mqtt_conn_stat(client());
}

int mqc_media_pub_async(const MEDIA_FLOW_DATA_S* dt, uint32_t to_s, MQ_PUB_CB cb, void* prv) {
  // The pointer is used without a use count, because a client that has been stored is not freed
  // here afterwards.
  MQTT_CLIENT_S* c = client();
  if (!c || !get_mqtt_conn_stat(c)) {
    PR_ERR("mqc media is offline");
    return OPRT_MQ_OFFLINE;
  }
  std::string frame;
  int r = mqc_media_pack_flow(dt, gw_view_get().local_key, frame);
  if (r != 0) {
    PR_ERR("pack data fails. %d", r);
    return r;
  }
  std::string topic;
  {
    std::lock_guard<std::mutex> lk(media().mu);
    topic = media().pub_topic;
  }
  return mqtt_publish_async(c, topic.c_str(), 1, (const uint8_t*)frame.data(),
                            (uint32_t)frame.size(), to_s, cb, prv);
}

int mqc_media_pub_sync(const MEDIA_FLOW_DATA_S* dt, uint32_t to_s) {
  // One completion record per call, so synchronous publishes may overlap.
  auto w = std::make_shared<SyncWait>();
  void* ref = SyncWait::ref(w);
  int r = mqc_media_pub_async(dt, to_s, SyncWait::complete, ref);
  if (r != 0) {
    // When the publish is refused, the reference made for the callback is given back here instead.
    SyncWait::drop(ref);
    PR_ERR("mqc_media_pub_async err:%d", r);
    return r;
  }
  // Waits 5 seconds longer than the publish may take: 15 for a to_s of 10, and 20 for 0, which
  // counts as 15.
  return w->wait((to_s ? to_s : 15) + 5, OPRT_MQ_QOS1_TIMEOUT);
}
