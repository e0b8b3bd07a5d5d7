/*
 * Turns encoded frames into chains of RTP packets and queues them, so that a sender can walk them
 * and find a packet again by its sequence number. A frame is created, pushed, then reached through
 * the list's cursor while it stays linked; set_packet enters its packets in the hash that
 * find_packet reads. Frames leave through pop or check_limit, and destroying one together with its
 * list clears its hash slots. The list's mutex guards links, cursor and hash, whereas functions on
 * a single frame take no lock. Plain packet lists work alongside, with a mutex and pool of their
 * own.
 */
#include "p2plib/rtp/frame_list.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/mem/heap.h"
#include "p2plib/rtp/h264_packetizer.h"
#include "p2plib/rtp/rtp.h"

namespace {

constexpr int kFrameBlockSize = 96;
constexpr int kMaxHashedPackets = 4096;
// A frame timed at most this much before the last one is a frame handed over in the same
// moment; further back, the wall clock was set back and the new time is taken as it is.
constexpr uint64_t kClockStepMs = 1000;

// The list head sits in no record, so callers rule out an empty list or the end before converting
// a link.
template <typename T>
T* owner_of(rtc_link_t* link) {
  return reinterpret_cast<T*>(link);  // the link is each record's first field
}

// Gives the hash size minus one. The size is rounded up to a power of two so that a bitwise and
// turns a sequence number into a slot: 600 packets give 1024 slots and mask 1023. A count outside
// 2 to 4096 gives mask 0, a single slot shared by all sequence numbers.
uint32_t hash_mask_for(int packet_count) {
  if (packet_count < 2 || packet_count > kMaxHashedPackets) return 0;
  uint32_t size = 1;
  while (size < static_cast<uint32_t>(packet_count)) size <<= 1;
  return size - 1;
}

rtc_packetized_frame_t* frame_list_first(rtc_frame_list_t* list) {
  return rtc_link_empty(&list->frames) ? nullptr
                                       : owner_of<rtc_packetized_frame_t>(list->frames.next);
}

// The list is circular, so the last frame's link leads back to the head and not to null.
rtc_packetized_frame_t* frame_after(rtc_frame_list_t* list, rtc_packetized_frame_t* f) {
  return f->link.next == &list->frames ? nullptr : owner_of<rtc_packetized_frame_t>(f->link.next);
}

void frame_list_append(rtc_frame_list_t* list, rtc_packetized_frame_t* f) {
  rtc_link_append(&list->frames, &f->link);
}

rtc_packetized_frame_t* frame_list_unlink_first(rtc_frame_list_t* list) {
  rtc_packetized_frame_t* f = frame_list_first(list);
  if (f) rtc_link_unlink(&f->link);
  return f;
}

void packet_list_append(rtc_packet_list_t* list, rtc_packet_t* p) {
  rtc_link_append(&list->packets, &p->link);
}

rtc_packet_t* packet_list_unlink_first(rtc_packet_list_t* list) {
  if (rtc_link_empty(&list->packets)) return nullptr;
  auto* p = owner_of<rtc_packet_t>(list->packets.next);
  rtc_link_unlink(&p->link);
  return p;
}

// Drops a frame that is already unlinked from the list, clearing the hash slots of its packets.
void drop_frame(rtc_frame_list_t* list, rtc_packetized_frame_t* f) {
  vexo_p2p_rtc_packetized_frame_destroy(list, f);
}

// Holds a list's mutex for a scope.
class ListLock {
 public:
  explicit ListLock(uv_mutex_t* m) : m_(m) { uv_mutex_lock(m_); }
  ~ListLock() { uv_mutex_unlock(m_); }
  // A copy would unlock the mutex a second time.
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  uv_mutex_t* m_;
};

// A closed list takes no more pushes or pops.
bool refuse_closed(uint32_t closed) {
  if (closed) P2P_LOGW("frame list closed\n");
  return closed != 0;
}

}  // namespace

rtc_frame_list_t* vexo_p2p_rtc_frame_list_create(int frame_count, int packet_count,
                                                 int min_free_packets, int packet_block_size) {
  auto* list = static_cast<rtc_frame_list_t*>(misc_zalloc(sizeof(rtc_frame_list_t)));
  if (!list) {
    P2P_LOGE("frame list: create list failed (malloc)\n");
    return nullptr;
  }
  rtc_link_init(&list->frames);
  list->min_free_packets = min_free_packets;
  list->hash_mask = hash_mask_for(packet_count);
  list->hash =
      static_cast<rtc_packet_t**>(misc_zalloc(sizeof(rtc_packet_t*) * (list->hash_mask + 1)));
  list->packet_pool = vexo_p2p_memory_pool_create(packet_count, packet_block_size);
  list->frame_pool = vexo_p2p_memory_pool_create(frame_count, kFrameBlockSize);
  // The mutex is initialised last, and just when the allocations succeeded, so this failure path
  // never has one to destroy.
  if (!list->hash || !list->packet_pool || !list->frame_pool || uv_mutex_init(&list->mutex) != 0) {
    P2P_LOGE("frame list: create list failed\n");
    vexo_p2p_memory_pool_destroy(list->packet_pool);
    vexo_p2p_memory_pool_destroy(list->frame_pool);
    std::free(list->hash);
    std::free(list);
    return nullptr;
  }
  return list;
}

// Takes no lock, so no other thread may still use the list. Frames go first, because drop_frame
// gives packets back to their pool and writes to the hash, and both must still exist.
void vexo_p2p_rtc_frame_list_destroy(rtc_frame_list_t* list) {
  if (!list) return;
  uv_mutex_destroy(&list->mutex);
  while (rtc_packetized_frame_t* f = frame_list_unlink_first(list)) drop_frame(list, f);
  vexo_p2p_memory_pool_destroy(list->packet_pool);
  vexo_p2p_memory_pool_destroy(list->frame_pool);
  std::free(list->hash);
  std::free(list);
}

// A return of 0 means the frame was taken over, even if it was freed at once while the list waited
// for a key frame, so the caller must not rely on it afterwards. On -1 the caller still owns it.
int vexo_p2p_rtc_frame_list_push(rtc_frame_list_t* list, rtc_packetized_frame_t* frame) {
  if (!list || !frame) return -1;
  ListLock lock(&list->mutex);
  if (refuse_closed(list->closed)) return -1;
  if (list->await_key) {
    if (frame->type != RTC_FRAME_VIDEO_KEY) {
      vexo_p2p_rtc_packetized_frame_destroy(nullptr, frame);
      return 0;
    }
    list->await_key = false;
  }
  // Each frame goes out under an RTP timestamp of its own (its time in ms x 90): a viewer takes
  // the packets of one timestamp as one picture, so two frames handed over within the same
  // millisecond (an encoder's backlog drained at once) became one picture the decoder refused.
  if (list->frame_counter > 0 && frame->pts <= list->newest_pts &&
      list->newest_pts - frame->pts < kClockStepMs)
    frame->pts = list->newest_pts + 1;
  frame_list_append(list, frame);
  frame->frame_no = static_cast<uint32_t>(++list->frame_counter);
  // The adjusted time is the reference for the next frame, so a burst climbs one by one: three
  // frames at 1000 ms get 1000, 1001 and 1002. A frame at 3000 after one at 5000 keeps 3000, which
  // becomes the new reference.
  list->newest_pts = frame->pts;
  P2P_LOGT("frame %d: %d ms, %d bytes, %d packets\n", static_cast<int>(frame->frame_no),
           static_cast<int>(frame->pts), static_cast<int>(frame->len),
           static_cast<int>(frame->packet_count));
  // The cursor is null when the list was empty or the sender has stepped past the last frame, so
  // this frame is the next to send.
  if (!list->cur_frame) list->cur_frame = frame;
  return 0;
}

// Hands the oldest frame to the caller, who destroys it and passes the list to clear its hash
// slots. An empty list also returns 0, with a null frame.
int vexo_p2p_rtc_frame_list_pop(rtc_frame_list_t* list, rtc_packetized_frame_t** frame) {
  if (!list || !frame) return -1;
  ListLock lock(&list->mutex);
  if (refuse_closed(list->closed)) return -1;
  rtc_packetized_frame_t* f = frame_list_first(list);
  // The cursor must move before the unlink, which points the frame's link at itself and so loses
  // the way to its follower.
  if (f && list->cur_frame == f) list->cur_frame = frame_after(list, f);
  *frame = frame_list_unlink_first(list);
  return 0;
}

rtc_packetized_frame_t* vexo_p2p_rtc_frame_list_cur_frame(rtc_frame_list_t* list) {
  if (!list) return nullptr;
  ListLock lock(&list->mutex);
  return list->cur_frame;
}

// Steps first and returns the new current frame, unlike the next_packet function, which returns
// the packet it steps off. The frame left behind stays linked, so its hashed packets can still be
// found.
rtc_packetized_frame_t* vexo_p2p_rtc_frame_list_next_frame(rtc_frame_list_t* list) {
  if (!list) return nullptr;
  ListLock lock(&list->mutex);
  if (list->cur_frame) list->cur_frame = frame_after(list, list->cur_frame);
  return list->cur_frame;
}

// Works from the oldest frame on. Take frames 1 to 4, with 1 and 4 key frames, the cursor on 2,
// and just 1 and 2 too old: 1 goes as already sent, 2 counts as lost, 3 goes because it may refer
// to 2, and 4 stays as the current frame.
void vexo_p2p_rtc_frame_list_check_limit(rtc_frame_list_t* list, void*, uint64_t max_age_ms) {
  if (!list) return;
  ListLock lock(&list->mutex);
  // A frame dropped before it was sent whole (frames wait unsent until DTLS is done) leaves the
  // frames after it referring to one the viewer never gets: they go too, up to the next key frame.
  bool lost = false;
  while (rtc_packetized_frame_t* oldest = frame_list_first(list)) {
    // The subtraction is unsigned: once the clock was set back, frames timed later than newest_pts
    // wrap to a huge age and count as too old.
    const bool too_old = list->newest_pts - oldest->pts >= max_age_ms;
    const bool pool_short =
        vexo_p2p_memory_pool_free_count(list->packet_pool) < list->min_free_packets;
    // Being a key frame helps just against the loss rule; age or a short pool still removes it.
    if (!too_old && !pool_short && (!lost || oldest->type == RTC_FRAME_VIDEO_KEY)) break;
    if (list->cur_frame == oldest) {
      list->cur_frame = frame_after(list, oldest);
      lost = true;
    }
    rtc_link_unlink(&oldest->link);
    drop_frame(list, oldest);
  }
  // No key frame was left to resume from, so the search for one carries over to push.
  if (lost && rtc_link_empty(&list->frames)) list->await_key = true;
}

// Sequence numbers share slots, so the packet's own number is compared: with mask 1023, 5 and 1029
// both land in slot 5. The pointer handed out is valid until the packet's frame is destroyed.
int vexo_p2p_rtc_frame_list_find_packet(rtc_frame_list_t* list, uint32_t seq,
                                        rtc_packet_t** packet) {
  if (!list || !packet) return -1;
  ListLock lock(&list->mutex);
  rtc_packet_t* p = list->hash[seq & list->hash_mask];
  if (!p || p->seq_taken != 0 || p->rtp_seq != seq) return -1;
  *packet = p;
  return 0;
}

// A later packet replaces an earlier one in the same slot. The seq given must equal the packet's
// rtp_seq, which find_packet compares and the frame's destroy uses to locate the slot.
int vexo_p2p_rtc_frame_list_set_packet(rtc_frame_list_t* list, uint32_t seq, rtc_packet_t* packet) {
  if (!list || !packet) return -1;
  ListLock lock(&list->mutex);
  list->hash[seq & list->hash_mask] = packet;
  return 0;
}

// Closing stops push and pop, while lookups, the cursor and check_limit go on working.
void vexo_p2p_rtc_frame_list_set_close(rtc_frame_list_t* list) {
  if (!list) return;
  {
    ListLock lock(&list->mutex);
    list->closed = 1;
  }
  P2P_LOGI("frame list set close flag\n");
}

int vexo_p2p_rtc_frame_list_is_closed(rtc_frame_list_t* list) {
  ListLock lock(&list->mutex);
  return list->closed ? -1 : 0;
}

void vexo_p2p_rtc_frame_list_dump(rtc_frame_list_t* list) {
  P2P_LOGD("dump frame list:\n");
  ListLock lock(&list->mutex);
  for (rtc_packetized_frame_t* f = frame_list_first(list); f; f = frame_after(list, f))
    vexo_p2p_rtc_packetized_frame_dump(f);
}

// Payload bytes are copied into pool blocks, so the caller's buffer is not needed after the call.
rtc_packetized_frame_t* vexo_p2p_rtc_packetized_frame_create(vexo_p2p_memory_pool_t* pool,
                                                             const rtc_frame_t* frame) {
  if (!pool || !frame) return nullptr;
  auto* f = static_cast<rtc_packetized_frame_t*>(misc_zalloc(sizeof(rtc_packetized_frame_t)));
  if (!f) return nullptr;
  rtc_link_init(&f->link);
  rtc_link_init(&f->packets);
  const int made =
      vexo_p2p_h264_packetize(frame->data, static_cast<int>(frame->len), &f->packets, pool);
  if (made <= 0) {
    P2P_LOGE("packetize frame failed: h264 packetize failed\n");
    // A failed run can leave packets on the chain; this frees them. They are not hashed yet, hence
    // the null list.
    vexo_p2p_rtc_packetized_frame_destroy(nullptr, f);
    return nullptr;
  }
  f->len = frame->len;
  f->packet_count = static_cast<uint32_t>(made);
  f->first_seq = -1;
  f->type = frame->type;
  f->ts = frame->ts;
  // Microseconds are cut to whole milliseconds, so 33366 gives 33; frames that fall together this
  // way are set apart in push.
  f->pts = frame->pts / 1000;
  f->cur_packet = vexo_p2p_rtc_packetized_frame_first_packet(f);
  vexo_p2p_rtc_packetized_frame_last_packet(f)->marker = 1;
  P2P_LOGT("packetized frame: pts %llu, len %d, type %d, total_packet_number %d\n",
           static_cast<unsigned long long>(f->pts), static_cast<int>(f->len),
           static_cast<int>(f->type), made);
  return f;
}

// Takes no lock, since check_limit calls it with the mutex already held; another caller that
// passes a list must keep other threads off its hash.
void vexo_p2p_rtc_packetized_frame_destroy(rtc_frame_list_t* list, rtc_packetized_frame_t* frame) {
  if (!frame) return;
  while (!rtc_link_empty(&frame->packets)) {
    auto* p = owner_of<rtc_packet_t>(frame->packets.next);
    rtc_link_unlink(&p->link);
    // The slot may by now belong to a later packet with the same low bits, which must stay
    // findable.
    if (list && list->hash[p->rtp_seq & list->hash_mask] == p)
      list->hash[p->rtp_seq & list->hash_mask] = nullptr;
    vexo_p2p_memory_pool_free(p);
  }
  std::free(frame);
}

rtc_packet_t* vexo_p2p_rtc_packetized_frame_first_packet(rtc_packetized_frame_t* frame) {
  if (!frame || rtc_link_empty(&frame->packets)) return nullptr;
  return owner_of<rtc_packet_t>(frame->packets.next);
}

rtc_packet_t* vexo_p2p_rtc_packetized_frame_last_packet(rtc_packetized_frame_t* frame) {
  if (!frame || rtc_link_empty(&frame->packets)) return nullptr;
  return owner_of<rtc_packet_t>(frame->packets.prev);
}

rtc_packet_t* vexo_p2p_rtc_packetized_frame_cur_packet(rtc_packetized_frame_t* frame) {
  return frame ? frame->cur_packet : nullptr;
}

// Calling this until it gives null visits each packet once; nothing here rewinds the cursor.
rtc_packet_t* vexo_p2p_rtc_packetized_frame_next_packet(rtc_packetized_frame_t* frame) {
  if (!frame || !frame->cur_packet) return nullptr;
  rtc_packet_t* cur = frame->cur_packet;
  frame->cur_packet =
      cur->link.next == &frame->packets ? nullptr : owner_of<rtc_packet_t>(cur->link.next);
  return cur;
}

void vexo_p2p_rtc_packetized_frame_dump(rtc_packetized_frame_t* frame) {
  P2P_LOGD("packetized frame %d, %d, %d, %llu, %d, %d\n", static_cast<int>(frame->frame_no),
           static_cast<int>(frame->type), static_cast<int>(frame->len),
           static_cast<unsigned long long>(frame->pts), static_cast<int>(frame->packet_count),
           frame->first_seq);
  for (rtc_link_t* l = frame->packets.next; l != &frame->packets; l = l->next)
    vexo_p2p_rtc_packet_dump(owner_of<rtc_packet_t>(l));
}

void vexo_p2p_rtc_packet_dump(rtc_packet_t* p) {
  P2P_LOGD("pkt: %p: %d, %d, %d = %d + %d + %d\n", static_cast<void*>(p), p->marker, p->capacity,
           p->total_len, p->rtp_hdr_len, p->extra_len, p->payload_len);
  rtp_hdr_t hdr;
  std::memcpy(&hdr, rtc_packet_rtp(p), sizeof hdr);
  vexo_p2p_rtp_dump_rtp_hdr(&hdr);
}

rtc_packet_list_t* vexo_p2p_rtc_packet_list_create(int packet_count, int packet_block_size) {
  auto* list = static_cast<rtc_packet_list_t*>(misc_zalloc(sizeof(rtc_packet_list_t)));
  if (!list) return nullptr;
  rtc_link_init(&list->packets);
  list->capacity = static_cast<uint32_t>(packet_count);
  list->pool = vexo_p2p_memory_pool_create(packet_count, packet_block_size);
  if (!list->pool || uv_mutex_init(&list->mutex) != 0) {
    vexo_p2p_memory_pool_destroy(list->pool);
    std::free(list);
    return nullptr;
  }
  return list;
}

// Queued packets are freed while the pool still exists, so the pool is destroyed after the loop.
void vexo_p2p_rtc_packet_list_destroy(rtc_packet_list_t* list) {
  if (!list) return;
  uv_mutex_destroy(&list->mutex);
  while (rtc_packet_t* p = packet_list_unlink_first(list)) vexo_p2p_memory_pool_free(p);
  vexo_p2p_memory_pool_destroy(list->pool);
  std::free(list);
}

// On -1 the packet still belongs to the caller; on 0 the list holds it until it is popped.
int vexo_p2p_rtc_packet_list_push(rtc_packet_list_t* list, rtc_packet_t* packet) {
  if (!list || !packet) return -1;
  ListLock lock(&list->mutex);
  if (refuse_closed(list->closed)) return -1;
  packet_list_append(list, packet);
  list->queued++;
  return 0;
}

int vexo_p2p_rtc_packet_list_pop(rtc_packet_list_t* list, rtc_packet_t** packet) {
  if (!list || !packet) return -1;
  ListLock lock(&list->mutex);
  if (refuse_closed(list->closed)) return -1;
  *packet = packet_list_unlink_first(list);
  // Counting down on an empty list would wrap queued from 0 to 4294967295.
  if (*packet) list->queued--;
  return 0;
}

void vexo_p2p_rtc_packet_list_set_close(rtc_packet_list_t* list) {
  {
    ListLock lock(&list->mutex);
    list->closed = 1;
  }
  P2P_LOGI("frame list set close flag\n");
}

int vexo_p2p_rtc_packet_list_is_closed(rtc_packet_list_t* list) {
  ListLock lock(&list->mutex);
  return list->closed ? -1 : 0;
}
