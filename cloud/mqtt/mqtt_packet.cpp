/*
 * Builds outgoing MQTT packets in a byte vector, each handed to the broker struct's send callback
 * in one call, and picks fields out of received bytes. The builders share that struct:
 * mqtt_broker_init comes first, then credentials and keep-alive, then CONNECT, and its seq counter
 * supplies message ids. The readers hold no state. The length readers and mqtt_publish_head_msg_id
 * accept a partly received packet, while the others need it whole.
 */
#include "cloud/mqtt/mqtt_packet.h"

#include <cstring>
#include <vector>

#include "cloud/port/sdk_port.h"

namespace {

const uint8_t kProtocolName[] = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p'};
const uint8_t kProtocolLevel = 3;

// Standard variable-length remaining length; short packets keep their one-byte form.
void put_rem_len(std::vector<uint8_t>& p, uint32_t len) {
  // Seven bits go out per byte, lowest first, with 0x80 set while more follow: 321 becomes 0xC1
  // 0x02. A length of 0 still writes one byte.
  do {
    uint8_t b = len & 0x7F;
    len >>= 7;
    if (len) b |= 0x80;
    p.push_back(b);
  } while (len);
}

void put_u16(std::vector<uint8_t>& p, uint16_t v) {
  p.push_back(v >> 8);
  p.push_back(v & 0xFF);
}

void put_str(std::vector<uint8_t>& p, const char* s, size_t n) {
  put_u16(p, (uint16_t)n);
  p.insert(p.end(), s, s + n);
}

// Message ids skip 0, which is illegal for QoS 1/2 and SUBSCRIBE.
uint16_t take_id(MQTT_BROKER_S* b) {
  if (b->seq == 0) b->seq = 1;
  uint16_t id = b->seq++;
  if (b->seq == 0) b->seq = 1;
  return id;
}

// Returns 1 only when the callback took the whole packet. For 10 bytes, a result of 10 gives 1, a
// short 4 gives -1, and a negative code passes through unchanged.
int send_all(MQTT_BROKER_S* b, const std::vector<uint8_t>& p) {
  if (!b->send) return -1;
  int n = b->send(b->socket_info, p.data(), (unsigned)p.size());
  return n == (int)p.size() ? 1 : (n < 0 ? n : -1);
}

void copy_bounded(char* dst, size_t cap, const char* src) {
  // One byte is kept for the terminator, so a longer string is cut: the 50-byte clientid holds at
  // most 49 characters.
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void mqtt_broker_init(MQTT_BROKER_S* broker, const char* clientid) {
  if (!broker) return;
  broker->alive = 300;
  broker->seq = 1;
  memset(broker->clientid, 0, sizeof broker->clientid);
  memset(broker->username, 0, sizeof broker->username);
  memset(broker->password, 0, sizeof broker->password);
  copy_bounded(broker->clientid, sizeof broker->clientid, clientid ? clientid : "emqtt");
  broker->clean_session = 1;
}

void mqtt_broker_set_auth(MQTT_BROKER_S* broker, const char* username, const char* password) {
  if (!broker) return;
  if (username && *username) copy_bounded(broker->username, sizeof broker->username, username);
  if (password && *password) copy_bounded(broker->password, sizeof broker->password, password);
}

void mqtt_broker_set_keepalive(MQTT_BROKER_S* broker, uint16_t alive) {
  if (broker) broker->alive = alive;
}

int mqtt_packet_connect(MQTT_BROKER_S* broker) {
  if (!broker) return -5;
  size_t cid = strlen(broker->clientid), un = strlen(broker->username),
         pw = strlen(broker->password);
  uint8_t flags = 0;
  if (un) flags |= 0x80;
  if (pw) flags |= 0x40;
  if (broker->clean_session) flags |= 0x02;
  // 12 covers the protocol name (8), level (1), flags (1) and keep-alive (2). Client id "emqtt"
  // without credentials gives 12 + 2 + 5 = 19.
  uint32_t rem = 12 + 2 + cid + (un ? 2 + un : 0) + (pw ? 2 + pw : 0);
  std::vector<uint8_t> p;
  p.reserve(rem + 2);
  p.push_back(MQTT_MSG_CONNECT);
  put_rem_len(p, rem);
  p.insert(p.end(), kProtocolName, kProtocolName + sizeof kProtocolName);
  p.push_back(kProtocolLevel);
  p.push_back(flags);
  put_u16(p, broker->alive);
  put_str(p, broker->clientid, cid);
  if (un) put_str(p, broker->username, un);
  if (pw) put_str(p, broker->password, pw);
  return send_all(broker, p) == 1 ? 1 : -6;
}

// Hands out the id apart from the publish, so a caller can record it before the packet is written.
// QoS 0 yields 0 and uses up no id.
void mqtt_next_msg_id(MQTT_BROKER_S* broker, uint8_t qos, uint16_t* id) {
  if (!broker || !id) return;
  *id = qos > 0 ? take_id(broker) : 0;
}

int mqtt_packet_publish(MQTT_BROKER_S* broker, const char* topic, const uint8_t* msg,
                        uint32_t msg_len, uint8_t retain, uint8_t qos, uint16_t msg_id) {
  if (!broker || !topic || (!msg && msg_len)) return -1;
  size_t tl = strlen(topic);
  if (tl > 0xFFFF) return -1;
  // Summed in 64 bits so that a huge msg_len cannot wrap round and slip under the limit.
  uint64_t rem = 2 + tl + (qos ? 2 : 0) + (uint64_t)msg_len;
  if (rem > MQTT_MAX_PUBLISH_REMLEN) {
    PR_ERR("publish of %u bytes over the limit %u", (unsigned)rem, MQTT_MAX_PUBLISH_REMLEN);
    return -2;
  }
  std::vector<uint8_t> p;
  p.reserve(rem + 5);
  p.push_back(MQTT_MSG_PUBLISH | ((qos & 3) << 1) | (retain ? 1 : 0));
  put_rem_len(p, (uint32_t)rem);
  put_str(p, topic, tl);
  if (qos) put_u16(p, msg_id);
  if (msg_len) p.insert(p.end(), msg, msg + msg_len);
  int r = send_all(broker, p);
  return r == 1 ? 1 : -4;
}

static int ack_packet(MQTT_BROKER_S* broker, uint8_t type, uint16_t id) {
  if (!broker) return -1;
  std::vector<uint8_t> p{type, 0x02};
  put_u16(p, id);
  return send_all(broker, p) == 1 ? 1 : -1;
}

int mqtt_packet_puback(MQTT_BROKER_S* broker, uint16_t msg_id) {
  return ack_packet(broker, MQTT_MSG_PUBACK, msg_id);
}
int mqtt_packet_pubrel(MQTT_BROKER_S* broker, uint16_t msg_id) {
  // MQTT fixes the low four bits of PUBREL at 0010, as for SUBSCRIBE and UNSUBSCRIBE.
  return ack_packet(broker, MQTT_MSG_PUBREL | 0x02, msg_id);
}

int mqtt_packet_subscribe(MQTT_BROKER_S* broker, const char* topic, uint16_t* msg_id) {
  const char* topics[] = {topic};
  return mqtt_multi_topics_subscribe(broker, 1, topics, msg_id);
}

int mqtt_multi_topics_subscribe(MQTT_BROKER_S* broker, int cnt, const char* const* topics,
                                uint16_t* msg_id) {
  if (!broker || cnt <= 0 || !topics) {
    PR_ERR(" %s para is error\n", __func__);
    return -1;
  }
  // Starts with the 2-byte message id; each topic adds its length prefix, text and one QoS byte.
  // Topics "a/b" and "c" give 2 + 6 + 4 = 12.
  uint32_t rem = 2;
  for (int i = 0; i < cnt; i++) {
    if (!topics[i]) {
      PR_ERR(" %s para is error\n", __func__);
      return -1;
    }
    rem += 2 + strlen(topics[i]) + 1;
  }
  // Taken only after every topic has passed, so a refused call uses up no id. *msg_id is set even
  // if the send then fails.
  uint16_t id = take_id(broker);
  if (msg_id) *msg_id = id;
  std::vector<uint8_t> p;
  p.push_back(MQTT_MSG_SUBSCRIBE | 0x02);
  put_rem_len(p, rem);
  put_u16(p, id);
  for (int i = 0; i < cnt; i++) {
    put_str(p, topics[i], strlen(topics[i]));
    p.push_back(0x00);  // requested QoS 0
  }
  return send_all(broker, p);
}

int mqtt_packet_unsubscribe(MQTT_BROKER_S* broker, const char* topic, uint16_t* msg_id) {
  if (!broker || !topic) return -1;
  uint16_t id = take_id(broker);
  if (msg_id) *msg_id = id;
  std::vector<uint8_t> p;
  p.push_back(MQTT_MSG_UNSUBSCRIBE | 0x02);
  put_rem_len(p, 2 + 2 + strlen(topic));
  put_u16(p, id);
  put_str(p, topic, strlen(topic));
  return send_all(broker, p);
}

int mqtt_packet_pingreq(MQTT_BROKER_S* broker) {
  if (!broker) return -1;
  return send_all(broker, {MQTT_MSG_PINGREQ, 0x00});
}

int mqtt_packet_disconnect(MQTT_BROKER_S* broker) {
  if (!broker) return -1;
  return send_all(broker, {MQTT_MSG_DISCONNECT, 0x00});
}

// Counts the length bytes, 1 to 4. 0 means either an unfinished length or a malformed one;
// mqtt_packet_total_len tells the two apart.
uint8_t mqtt_rem_len_size(const uint8_t* buf, uint32_t len) {
  if (!buf) return 0;
  for (uint8_t i = 0; i < 4; i++) {
    if (1u + i >= len) return 0;
    if (!(buf[1 + i] & 0x80)) return i + 1;
  }
  return 0;
}

uint32_t mqtt_rem_len_decode(const uint8_t* buf, uint32_t len) {
  uint8_t k = mqtt_rem_len_size(buf, len);
  uint32_t v = 0;
  // 0xC1 0x02 gives 0x41 | (2 << 7) = 321. With k = 0 the result is 0, the same as for a real
  // length of 0.
  for (uint8_t i = 0; i < k; i++) v |= (uint32_t)(buf[1 + i] & 0x7F) << (7 * i);
  return v;
}

int64_t mqtt_packet_total_len(const uint8_t* buf, uint32_t len) {
  if (!buf || len < 2) return 0;
  for (uint8_t i = 0; i < 4; i++) {
    if (1u + i >= len) return 0;
    if (!(buf[1 + i] & 0x80)) return 1 + (i + 1) + (int64_t)mqtt_rem_len_decode(buf, len);
  }
  // Four bytes all asked for another, which MQTT forbids; more data cannot mend it, so this is not
  // the 0 of an unfinished header.
  return -1;
}

int mqtt_publish_head_msg_id(const uint8_t* buf, uint32_t len, uint16_t* id) {
  int64_t total = mqtt_packet_total_len(buf, len);
  if (total == 0) return 0;
  if (total < 0 || MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH || MQTTParseMessageQos(buf) != 1)
    return -1;
  uint32_t h = 1 + mqtt_rem_len_size(buf, len);
  if (len < h + 2) return 0;
  // id_end is the offset just past the id. With h = 2 and a 3-byte topic it is 2 + 2 + 3 + 2 = 9,
  // the id being bytes 7 and 8.
  uint64_t id_end = h + 2ull + ((buf[h] << 8) | buf[h + 1]) + 2;
  // Tested before the arrival check, so that a bad topic length is refused at once instead of
  // waited for.
  if (id_end > (uint64_t)total) return -1;
  if (len < id_end) return 0;
  *id = (uint16_t)((buf[id_end - 2] << 8) | buf[id_end - 1]);
  return 1;
}

// Checks that a whole packet lies in [buf, buf+len) and returns its header size (1 + k).
static uint32_t whole_packet_header(const uint8_t* buf, uint32_t len) {
  int64_t total = mqtt_packet_total_len(buf, len);
  if (total <= 0 || total > (int64_t)len) return 0;
  return 1 + mqtt_rem_len_size(buf, len);
}

uint16_t mqtt_publish_topic_ptr(const uint8_t* buf, uint32_t len, const uint8_t** topic) {
  // Null is what tells a failure from an empty topic, since both return 0.
  if (topic) *topic = nullptr;
  uint32_t h = whole_packet_header(buf, len);
  if (!h || MQTTParseMessageType(buf) != MQTT_MSG_PUBLISH) return 0;
  // Bounds go by this packet's end rather than len, because the next packet may already follow in
  // the buffer.
  uint32_t end = (uint32_t)mqtt_packet_total_len(buf, len);
  if (h + 2 > end) return 0;
  uint16_t tl = (uint16_t)((buf[h] << 8) | buf[h + 1]);
  if (h + 2u + tl > end) return 0;
  if (topic) *topic = buf + h + 2;
  return tl;
}

uint32_t mqtt_publish_payload_ptr(const uint8_t* buf, uint32_t len, const uint8_t** payload) {
  if (payload) *payload = nullptr;
  const uint8_t* t = nullptr;
  uint16_t tl = mqtt_publish_topic_ptr(buf, len, &t);
  if (!t) return 0;
  uint32_t end = (uint32_t)mqtt_packet_total_len(buf, len);
  uint32_t off = (uint32_t)(t - buf) + tl + (MQTTParseMessageQos(buf) ? 2 : 0);
  // off equal to end is an empty payload: 0 is returned with a non-null pointer.
  if (off > end) return 0;
  if (payload) *payload = buf + off;
  return end - off;
}

uint16_t mqtt_packet_msg_id(const uint8_t* buf, uint32_t len) {
  uint32_t h = whole_packet_header(buf, len);
  if (!h) return 0;
  uint8_t type = MQTTParseMessageType(buf);
  uint32_t end = (uint32_t)mqtt_packet_total_len(buf, len);
  if (type == MQTT_MSG_PUBLISH) {
    if (!MQTTParseMessageQos(buf)) return 0;
    const uint8_t* t = nullptr;
    uint16_t tl = mqtt_publish_topic_ptr(buf, len, &t);
    if (!t) return 0;
    uint32_t off = (uint32_t)(t - buf) + tl;
    if (off + 2 > end) return 0;
    return (uint16_t)((buf[off] << 8) | buf[off + 1]);
  }
  if (type >= MQTT_MSG_PUBACK && type <= MQTT_MSG_UNSUBACK) {
    if (h + 2 > end) return 0;
    return (uint16_t)((buf[h] << 8) | buf[h + 1]);
  }
  return 0;
}

uint16_t mqtt_publish_topic_copy(const uint8_t* buf, uint32_t len, char* out, uint32_t out_size) {
  const uint8_t* t = nullptr;
  uint16_t tl = mqtt_publish_topic_ptr(buf, len, &t);
  // The terminator needs a byte too, so 10 characters want an out_size of 11. A topic that does
  // not fit is not cut; nothing is copied.
  if (!t || !out || out_size <= tl) return 0;
  memcpy(out, t, tl);
  out[tl] = '\0';
  return tl;
}

uint32_t mqtt_publish_payload_copy(const uint8_t* buf, uint32_t len, uint8_t* out,
                                   uint32_t out_size) {
  const uint8_t* p = nullptr;
  uint32_t pl = mqtt_publish_payload_ptr(buf, len, &p);
  if (!p || !out || out_size < pl) return 0;
  memcpy(out, p, pl);
  return pl;
}
