// The streamer's side of the media gateway's protocol: receiving frames and commands, the
// two-way login, and sending the requested streams interleaved by pts.
#include <cjson/cJSON.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"
#include "base/os/clock.h"
#include "base/os/random.h"
#include "camera/ring_buffer/ring_buffer.h"
#include "p2p/streamer/streamer_internal.h"

namespace gw::p2p {

namespace {

// Receives, checks and sends the gateway's frames on the streamer thread. Receive gathers bytes
// into whole frames, handle_frame checks and decrypts them, and ParseCmdFrame turns commands into
// changes of the shared state. In the login, commands 0 and 2 go out and 1 and 3 come in, each
// side signing the other's random text with the session password. Once streaming, SendStreams
// reads the ring buffers and pack_node builds each frame in the one send buffer that login
// messages use too; SendPending empties it, over several passes if the socket is full.
struct StreamSlot {
  uint32_t bit;
  int channel;
};
// Index 0 audio, then main, sub and third video.
constexpr StreamSlot kStreams[kStreamCount] = {{1, 9}, {2, 0}, {4, 1}, {8, 2}};

constexpr uint32_t kStatusOk = 200;
constexpr uint32_t kStatusDenied = 401;
constexpr uint32_t kLogJsonMax = 256;
constexpr uint32_t kNodeWrongSleepMs = 20;

// Gathers all differences in d instead of stopping at the first, so the time taken does not show
// how many leading characters matched.
bool same_text(const char* a, const char* b) {
  const size_t n = strlen(a);
  if (n != strlen(b)) return false;
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= static_cast<uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

void set_resync_all(Streamer& s) {
  for (auto& r : s.resync) r = 1;
}

// The server shows that it knows the password by signing the random text sent in command 0 along
// with the session's names. A match leads to ANSWER_DUE, which serve_socket serves once the socket
// is writable. A wrong signature ends the session; a badly formed text changes nothing and leaves
// the login to its deadline.
void CheckServerAuthInfo(const char* text) {
  Streamer& s = streamer();
  PR_INFO("auth string[%s]", text);
  char sig[65], rnd[65];
  const int rc = gws_split_authinfo(text, sig, rnd);
  if (rc != 0) {
    PR_ERR("unexpected format authinfo [%.128s]", text);
    return;
  }
  // Adds up the full array sizes, NULs included, and the colons, so the text is never cut and n is
  // its true length.
  char plain[32 + 1 + 33 + 1 + 26 + 1 + 64];
  const int n = snprintf(plain, sizeof plain, "%s:%s:%s:%s", s.cur.username, s.cur.sessionId,
                         s.devId, s.devRandom);
  PR_DEBUG("string to sign [%s] size %d", plain, n);
  char want[65];
  CalcHmacSignature(plain, static_cast<uint32_t>(n), want);
  if (!same_text(want, sig)) {
    PR_ERR("sign not match [%s][%s]", want, sig);
    streamer_end_session("server not verified");
    return;
  }
  memcpy(s.serverSig, sig, sizeof s.serverSig);
  memcpy(s.serverRandom, rnd, sizeof s.serverRandom);
  PR_INFO("check server sign PASS");
  s.state = STREAMER_STATE_ANSWER_DUE;
}

void on_status(cJSON* root) {
  Streamer& s = streamer();
  cJSON* code = cJSON_GetObjectItem(root, "statuscode");
  if (!cJSON_IsNumber(code)) {
    PR_ERR("no statuscode exist for complete method");
    return;
  }
  if (code->valueint == static_cast<int>(kStatusOk)) {
    // Only a server that proved itself and got our answer may let media flow.
    if (s.state != STREAMER_STATE_WAITING || !s.answerSent) {
      // WAITING alone is not enough: it is also the state after command 0, before the server has
      // proved anything. answerSent tells the two waits apart.
      PR_ERR("auth complete before the server was verified, refused");
      return;
    }
    PR_INFO("auth complete, 200 OK");
    s.state = STREAMER_STATE_STREAMING;
    set_resync_all(s);
    s.newestPts = 0;
    s.backoffMs = 1000;
    streamer_give_event(TRANS_STREAMING_START);
  } else if (code->valueint == static_cast<int>(kStatusDenied)) {
    // Trying again with the same credentials would only be refused again.
    PR_ERR("auth 401 fail");
    streamer_end_session("login refused");
  }
}

void on_stream_type(cJSON* root) {
  Streamer& s = streamer();
  cJSON* st = cJSON_GetObjectItem(root, "streamType");
  if (!cJSON_IsNumber(st) || st->valuedouble < 0 || st->valuedouble > 15) {
    PR_ERR("no streamType exist");
    return;
  }
  const uint32_t mask = static_cast<uint32_t>(st->valuedouble);
  PR_INFO("set streamType to %u", mask);
  if (mask == s.mask) return;
  s.mask = mask;
  // Streams switched off are marked now, so that they start from a cleaned reader state when
  // switched on again. Going from mask 3 to 5 marks index 1.
  for (uint32_t i = 0; i < kStreamCount; ++i)
    if (!(mask & kStreams[i].bit)) s.resync[i] = 1;
}

uint32_t word_of(cJSON* obj, const char* name) {
  cJSON* it = cJSON_GetObjectItem(obj, name);
  return cJSON_IsNumber(it) && it->valuedouble >= 0 ? static_cast<uint32_t>(it->valuedouble) : 0;
}

void on_speaker(cJSON* root) {
  Streamer& s = streamer();
  cJSON* sid = cJSON_GetObjectItem(root, "sessionId");
  if (!cJSON_IsString(sid)) {
    PR_ERR("no sessionId exist");
    return;
  }
  if (strcmp(sid->valuestring, s.cur.sessionId) != 0) {
    PR_ERR("sessionId error");
    return;
  }
  const uint32_t on = word_of(root, "status");
  s.speaker = on;
  PR_INFO("set speaker...%u", on);
  // Without an audioCodec object the earlier format stays. It is stored before the event, so it is
  // in place when the listener hears of the start.
  if (cJSON* codec = cJSON_GetObjectItem(root, "audioCodec"); cJSON_IsObject(codec)) {
    s.tbCodec = word_of(codec, "codecType");
    s.tbSample = word_of(codec, "sample");
    s.tbBits = word_of(codec, "dateBit");
    s.tbChannels = word_of(codec, "channels");
  }
  streamer_give_event(on ? TRANS_SPEAKER_START : TRANS_SPEAKER_STOP);
}

void ParseCmdFrame(uint32_t id, const char* json) {
  Streamer& s = streamer();
  PR_INFO("receive cmd frame id %u", id);
  // Comes before the parse because it needs no body. Unsigned commands arrive with a null json, so
  // this is the only id that has an effect for them. The thread's next pass does the
  // disconnecting.
  if (id == 4) {
    s.state = STREAMER_STATE_DISCONNECT;
    return;
  }
  cJSON* root = json ? cJSON_Parse(json) : nullptr;
  if (!root) {
    PR_ERR("json parse fail. Rev:%.*s", kLogJsonMax, json ? json : "");
    return;
  }
  switch (id) {
    case 1: {
      cJSON* a = cJSON_GetObjectItem(root, "authorization");
      if (cJSON_IsString(a))
        CheckServerAuthInfo(a->valuestring);
      else
        PR_ERR("no authorization exist for response method");
      break;
    }
    case 3:
      on_status(root);
      break;
    case 5:
      on_stream_type(root);
      break;
    case 6:
      on_speaker(root);
      break;
    default:
      PR_ERR("unknow cmd ID: %u", id);
      streamer_reconnect();
      break;
  }
  cJSON_Delete(root);
}

// Decrypts a frame's cipher text into a fresh buffer with a NUL after it; nullptr on failure.
uint8_t* decrypt_of(const GwsFrameView& f, uint32_t* len) {
  Streamer& s = streamer();
  // One byte more than the cipher text leaves room for the NUL that cJSON_Parse relies on. The
  // caller frees the buffer.
  auto* plain = static_cast<uint8_t*>(malloc(f.cipherLen + 1));
  if (!plain) return nullptr;
  if (!s.enc || s.enc->Decrypt(f.cipher, f.cipherLen, plain, len, f.head.iv) != 0) {
    PR_ERR("decrypt fail");
    free(plain);
    return nullptr;
  }
  plain[*len] = 0;
  return plain;
}

// A negative result, given only when the bytes do not fit their head, makes serve_socket
// reconnect. A bad signature or failed decryption costs just that frame, as the start of the next
// one is still known.
int handle_frame(const uint8_t* frame, uint32_t n) {
  Streamer& s = streamer();
  GwsFrameView f;
  GwsHead h;
  gws_head_decode(frame, n, &h);
  if (h.type == kGwsTypeP || h.type == kGwsTypeI) return 0;
  if (h.type == kGwsTypeAudio && s.state != STREAMER_STATE_STREAMING) {
    PR_WARN("Not auth ready for receive audio data");
    return 0;
  }
  if (gws_frame_decode(frame, n, &f) != 0) {
    PR_ERR("frame len error!!!!");
    return kGwsErrLen;
  }
  if (h.type == kGwsTypeCmd && !f.sig) {
    ParseCmdFrame(f.cmdId, nullptr);
    return 0;
  }
  // The signature is tested on the received bytes before anything is decrypted. The cipher text
  // directly follows the signed head, so stepping back signedLen finds where that begins.
  if (!CheckRecvSignature(f.cipher - f.signedLen, f.signedLen, f.cipher + f.cipherLen - 16,
                          f.sig)) {
    PR_ERR("Signature error!");
    return 0;
  }
  uint32_t len = 0;
  uint8_t* plain = decrypt_of(f, &len);
  if (!plain) return 0;
  if (h.type == kGwsTypeCmd) {
    ParseCmdFrame(f.cmdId, reinterpret_cast<const char*>(plain));
  } else if (TRANSFER_RECV_AUDIO_CB cb = s.audioCb.load()) {
    TRANSFER_AUDIO_FRAME_S a{s.tbCodec, s.tbSample, s.tbBits, s.tbChannels, plain, len, 0, 0};
    // The frame points into plain, which is freed right after, so the receiver must copy what it
    // wants to keep.
    cb(&a, 3);
  }
  free(plain);
  return 0;
}

// Builds the media frame of one ring-buffer node in the send buffer; false when it cannot be
// sent (too big, cipher or copy failure).
bool pack_node(Streamer& s, uint32_t idx, RING_BUFFER_NODE_S* node) {
  const StreamSlot& slot = kStreams[idx];
  // Read before the data, so that the check after encryption can tell whether the writer has moved
  // on.
  const uint32_t seq = node->seqNo.load();
  const uint32_t size = node->size.load();
  const uint8_t* data = node->data.load();
  const bool audio = idx == 0;
  const uint32_t headLen = audio ? kGwsAudioHeadLen : kGwsVideoHeadLen;
  // The 16 allow for a padding block. Video needs size + 120, the amount GetTStreamerInstance adds
  // to the largest frame; audio needs size + 116.
  if (!data || size == 0 || size + headLen + 16 + kGwsSigLen > s.sendCap) {
    PR_ERR("channel[%d] frame of %u bytes does not fit", slot.channel, size);
    return false;
  }
  uint8_t* buf = s.sendBuf;
  GwsHead h;
  uint32_t cipherLen = 0;
  // The cipher text goes straight to its place behind the head, which is filled in later because
  // its iv and length come out of this step.
  if (!s.enc || s.enc->Encrypt(data, size, buf + headLen, &cipherLen, h.iv) != 0) {
    PR_ERR("encrypt fail");
    return false;
  }
  // The writer may have reused the node while it was being encrypted.
  if (!vexo_ipc_ring_buffer_frame_intact(slot.channel, node, seq)) {
    PR_WARN("channel[%d] frame overwritten while read", slot.channel);
    return false;
  }
  IPC_AV_INFO_S av;
  {
    std::lock_guard<std::mutex> g(s.avMu);
    av = s.av;
  }
  const uint64_t ts = node->timestamp.load();
  const uint64_t pts = node->pts.load();
  if (audio) {
    h.type = kGwsTypeAudio;
    GwsAudioHead a{1, seq, av.audio_databits[9], av.audio_sample[9], av.audio_codec[9], ts, pts};
    gws_audio_head_encode(a, buf + kGwsHeadLen);
  } else {
    const int ch = slot.channel;
    h.type = node->type.load() == E_VIDEO_I_FRAME ? kGwsTypeI : kGwsTypeP;
    GwsVideoHead v{
        slot.bit,         seq, h.type, av.video_codec[ch], av.video_width[ch], av.video_height[ch],
        av.video_fps[ch], ts,  pts};
    gws_video_head_encode(v, buf + kGwsHeadLen);
  }
  // length leaves out the first 28 bytes: with 1008 bytes of cipher text a video frame announces
  // 44 + 1008 + 32 = 1084, while txLeft is 72 + 1008 + 32 = 1112.
  h.length = headLen - kGwsHeadLen + cipherLen + kGwsSigLen;
  gws_head_encode(h, buf);
  // Must follow the encoding of the head, since the signature covers the finished head.
  gws_sign(s.localKey, buf, headLen, buf + headLen + cipherLen - 16, buf + headLen + cipherLen);
  s.framePts = pts;
  s.txPending = true;
  s.txOffset = 0;
  s.txLeft = headLen + cipherLen + kGwsSigLen;
  return true;
}

}  // namespace

void CalcHmacSignature(const char* text, uint32_t len, char out[65]) {
  gws_hmac_hex(streamer().cur.password, text, len, out);
}

// Returns 1 for a match and 0 otherwise, the reverse of the functions here where 0 means success.
int CheckRecvSignature(const uint8_t* frame, uint32_t headLen, const uint8_t* last16,
                       const uint8_t* sig) {
  uint8_t want[kGwsSigLen];
  gws_sign(streamer().localKey, frame, headLen, last16, want);
  uint8_t d = 0;
  for (uint32_t i = 0; i < kGwsSigLen; ++i) d |= want[i] ^ sig[i];
  return d == 0;
}

// Reads until the socket has no more, handling each frame as it completes. Progress is kept in the
// rx fields, so a frame may arrive in pieces over many passes. 0 also means that a command ended
// the session; a negative value asks the caller to reconnect.
int Receive() {
  Streamer& s = streamer();
  for (;;) {
    if (!streamer_connected(s.state) || s.sock < 0) return 0;
    if (s.rxMissing == 0) {
      s.rxStage = 0;
      s.rxExpect = s.rxMissing = kGwsHeadLen;
    }
    // Where the next byte belongs: with 40 bytes of a 100-byte body received, 28 + 100 - 60 = 68.
    const uint32_t at = (s.rxStage ? uint32_t{kGwsHeadLen} : 0u) + s.rxExpect - s.rxMissing;
    const ssize_t n = recv(s.sock, s.recvBuf + at, s.rxMissing, MSG_DONTWAIT);
    if (n == 0) {
      PR_ERR("service stopped by server!");
      return kErrRecv;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      PR_ERR("remote service reset!");
      return kErrRecv;
    }
    s.rxMissing -= static_cast<uint32_t>(n);
    if (s.rxMissing) continue;
    if (s.rxStage == 0) {
      GwsHead h;
      gws_head_decode(s.recvBuf, kGwsHeadLen, &h);
      // Refused on the head alone: nothing is read into or allocated for a bad length.
      if (const int rc = gws_check_head(h); rc != 0) {
        if (rc == kGwsErrType)
          PR_ERR("receive unknown frame type %u", h.type);
        else
          PR_ERR("frame len error!!!!");
        return rc;
      }
      s.rxStage = 1;
      s.rxExpect = s.rxMissing = h.length;
      // An empty body must not go round again: the next round would take rxMissing at 0 for the
      // start of a new head and skip this frame.
      if (h.length) continue;
    }
    const uint32_t total = kGwsHeadLen + s.rxExpect;
    s.rxStage = 0;
    s.rxMissing = 0;
    if (const int rc = handle_frame(s.recvBuf, total); rc < 0) return rc;
  }
}

// Builds command 0 or 2 and returns its size, or 0 when nothing was prepared. sendBuf must be
// free, which serve_socket sees to. WAITING is set before anything can fail, so a failed build is
// not repeated on every pass.
int PrepareAuthBuffer(uint32_t id, uint32_t status) {
  Streamer& s = streamer();
  PR_INFO("prepare auth cmdID %u status %u", id, status);
  s.state = STREAMER_STATE_WAITING;
  char body[512];
  if (id == 0) {
    // A fresh random text for each connection keeps a server signature from an earlier login from
    // matching again.
    uni_random_hex_string(s.devRandom, 32);
    s.devRandom[32] = 0;
    snprintf(body, sizeof body, "{\"devId\":\"%s\",\"authorization\":\"random=%s\"}", s.devId,
             s.devRandom);
  } else if (id == 2) {
    char plain[32 + 1 + 33 + 1 + 26 + 1 + 65 + 1 + 65];
    const int n = snprintf(plain, sizeof plain, "%s:%s:%s:%s:%s", s.cur.username, s.cur.sessionId,
                           s.devId, s.serverSig, s.serverRandom);
    PR_DEBUG("string to sign [%s] size %d", plain, n);
    char sig[65];
    CalcHmacSignature(plain, static_cast<uint32_t>(n), sig);
    snprintf(body, sizeof body,
             "{\"devId\":\"%s\",\"statuscode\":%u,\"authorization\":\"signature=%s\"}", s.devId,
             status, sig);
  } else {
    PR_ERR("unsupported cmd ID: %u", id);
    return 0;
  }
  uint8_t* buf = s.sendBuf;
  GwsHead h;
  h.type = kGwsTypeCmd;
  uint32_t cipherLen = 0;
  const uint32_t bodyLen = static_cast<uint32_t>(strlen(body));
  if (!s.enc || s.enc->Encrypt(reinterpret_cast<const uint8_t*>(body), bodyLen,
                               buf + kGwsCmdHeadLen, &cipherLen, h.iv) != 0) {
    PR_ERR("encrypt fail");
    return 0;
  }
  // With 112 bytes of cipher text, 112 + 36 + 32 = 180 are announced and 208 are sent, head
  // included.
  h.length = cipherLen + kGwsCmdHeadLen - kGwsHeadLen + kGwsSigLen;
  gws_head_encode(h, buf);
  gws_cmd_head_encode(id, s.cur.sessionId, buf + kGwsHeadLen);
  gws_sign(s.localKey, buf, kGwsCmdHeadLen, buf + kGwsCmdHeadLen + cipherLen - 16,
           buf + kGwsCmdHeadLen + cipherLen);
  PR_DEBUG("auth message %s", body);
  PR_DEBUG("auth message size=%u+%u+%u+%u", kGwsHeadLen, kGwsCmdHeadLen - kGwsHeadLen, cipherLen,
           kGwsSigLen);
  s.txPending = true;
  s.txOffset = 0;
  s.txLeft = cipherLen + kGwsCmdHeadLen + kGwsSigLen;
  return static_cast<int>(s.txLeft);
}

// 0 means either that all is sent or that the socket is full; txPending tells which, and the next
// call goes on from txOffset.
int SendPending() {
  Streamer& s = streamer();
  while (s.txPending && s.txLeft) {
    // send works only on sockets, hence write for the dump file. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t n =
        s.localDump ? write(s.sock, s.sendBuf + s.txOffset, s.txLeft)
                    : send(s.sock, s.sendBuf + s.txOffset, s.txLeft, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      PR_ERR("send failed: ret(%d) status(%u)", kErrSend, s.state.load());
      return kErrSend;
    }
    s.txOffset += static_cast<uint32_t>(n);
    s.txLeft -= static_cast<uint32_t>(n);
  }
  s.txPending = false;
  return 0;
}

// A stream whose frame is newer than all sent before gives way to the next; one behind keeps its
// turn until it catches up or has no frame. Example: audio at pts 100 sets newestPts to 100, video
// at 40 and 80 is sent and read again, and video at 120 raises it to 120 and passes the turn on.
int SendStreams() {
  Streamer& s = streamer();
  // Goes on after the stream last served or masked out. cursor starts at 3, so the first call
  // begins with audio at 0.
  uint32_t idx = (s.cursor + 1) % kStreamCount;
  while (idx < kStreamCount && s.state == STREAMER_STATE_STREAMING) {
    const StreamSlot& slot = kStreams[idx];
    if (!(s.mask & slot.bit)) {
      s.cursor = idx++;
      continue;
    }
    // Repeated on each visit until a frame has been packed, as only that clears the mark.
    if (s.resync[idx]) vexo_ipc_ring_buffer_clean_user_state(slot.channel, E_USER_CLOUD_GW);
    RING_BUFFER_NODE_S* node =
        idx == 0 ? vexo_ipc_ring_buffer_get_audio_frame(slot.channel, E_USER_CLOUD_GW,
                                                        static_cast<int>(s.retry[idx]))
                 : vexo_ipc_ring_buffer_get_video_frame(slot.channel, E_USER_CLOUD_GW,
                                                        static_cast<int>(s.retry[idx]));
    if (!node) {
      ++idx;
      continue;
    }
    if (idx != 0 && node->type.load() != E_VIDEO_PB_FRAME && node->type.load() != E_VIDEO_I_FRAME) {
      PR_ERR("node type wrong");
      uni_sleep_ms(kNodeWrongSleepMs);
      ++idx;
      continue;
    }
    if (!pack_node(s, idx, node)) {
      ++idx;
      continue;
    }
    s.resync[idx] = 0;
    s.retry[idx] = 0;
    s.cursor = idx;
    // A stream behind the newest frame sent is read again until it catches up.
    const bool ahead = s.framePts > s.newestPts;
    if (ahead) s.newestPts = s.framePts;
    if (SendPending() < 0) {
      PR_ERR("channel[%d] send data fail ret %d", slot.channel, kErrSend);
      // Handed to the ring buffer on this stream's next read and cleared once a frame is packed.
      s.retry[idx] = 1;
      return kErrSend;
    }
    // The rest of the frame still sits in sendBuf, so no other may be packed until a later pass
    // has sent it.
    if (s.txPending) return 0;
    if (ahead) ++idx;
  }
  return 0;
}

}  // namespace gw::p2p
