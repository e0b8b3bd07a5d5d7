// The emulated system unit: bindings, output depths, the media heap with made-up physical
// addresses.
#include "platform/soc/mi_sys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/soc/soc_internal.h"
#include "platform/soc/soc_trace.h"

namespace plat::soc {
namespace {

// Keeps the bindings between units, the user depth of output ports and a heap of zeroed host
// memory under invented physical addresses, all in one process-wide record behind one mutex.
// Client calls change the record; the frame path reads it through bindings_from, bound and
// output_depth, which return copies, so this lock is not held while pictures are scaled or
// encoded. Frame buffers are not kept here: GetBuf and PutBuf pass on to the second scaler's
// queue.
struct SysState {
  std::mutex mu;
  std::vector<Binding> binds;
  std::map<uint64_t, MI_U32> depth;  // key: mod/dev/chn/port, value: user depth
  struct Block {
    std::vector<uint8_t> mem;
  };
  std::map<MI_PHY, Block*> heap;
  MI_PHY next_phys = 0x20000000;
};

SysState& sys() {
  static SysState* s = new SysState;  // lives for the process: the clocks may run during exit
  return *s;
}

// Packs a port into one number: the module from bit 48 up, then 16 bits each for device, channel
// and port. Module 12 with zeros elsewhere gives 0x000C000000000000. Higher bits of the last three
// are cut off, for same() too.
uint64_t key(const MI_SYS_ChnPort_t& p) {
  return (uint64_t(p.eModId) << 48) | (uint64_t(p.u32DevId & 0xFFFF) << 32) |
         (uint64_t(p.u32ChnId & 0xFFFF) << 16) | (p.u32PortId & 0xFFFF);
}
bool same(const MI_SYS_ChnPort_t& a, const MI_SYS_ChnPort_t& b) {
  return key(a) == key(b);
}

}  // namespace

// One output may feed several inputs, so more than one entry can come back.
std::vector<Binding> bindings_from(MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  std::lock_guard lock(sys().mu);
  std::vector<Binding> out;
  for (auto& b : sys().binds)
    if (b.src.eModId == mod && b.src.u32DevId == dev && b.src.u32ChnId == chn &&
        b.src.u32PortId == port)
      out.push_back(b);
  return out;
}

bool bound(MI_U32 src_mod, MI_U32 dst_mod) {
  std::lock_guard lock(sys().mu);
  for (auto& b : sys().binds)
    if (b.src.eModId == src_mod && b.dst.eModId == dst_mod) return true;
  return false;
}

MI_U32 output_depth(const MI_SYS_ChnPort_t& port) {
  std::lock_guard lock(sys().mu);
  auto it = sys().depth.find(key(port));
  // A port whose depth was not set counts as 0, which makes divp_feed drop its frames.
  return it == sys().depth.end() ? 0 : it->second;
}

void* mma_virt(MI_PHY phys) {
  std::lock_guard lock(sys().mu);
  // Finds the block that starts at or below phys by stepping back from the first one above it.
  // With a 5000-byte block at 0x20000000, address 0x20000100 gives offset 0x100, while 0x20001400
  // (offset 5120) lies past its end and gives null.
  auto it = sys().heap.upper_bound(phys);
  if (it == sys().heap.begin()) return nullptr;
  --it;
  if (phys >= it->first + it->second->mem.size()) return nullptr;
  return it->second->mem.data() + (phys - it->first);
}

}  // namespace plat::soc

using namespace plat::soc;

MI_S32 MI_SYS_Init(void) {
  trace("MI_SYS_Init");
  install_resources();
  return MI_SUCCESS;
}
MI_S32 MI_SYS_Exit(void) {
  trace("MI_SYS_Exit");
  return MI_SUCCESS;
}
MI_S32 MI_SYS_GetVersion(char* buf, MI_U32 size) {
  trace("MI_SYS_GetVersion");
  if (!buf || size == 0) return MI_ERR_ILLEGAL_PARAM;
  std::snprintf(buf, size, "host-soc-1");
  return MI_SUCCESS;
}
MI_S32 MI_SYS_GetCurPts(MI_U64* pts) {
  if (!pts) return MI_ERR_ILLEGAL_PARAM;
  *pts = 0;
  return MI_SUCCESS;
}
MI_S32 MI_SYS_InitPtsBase(MI_U64 pts) {
  trace("MI_SYS_InitPtsBase %#llx", (unsigned long long)pts);
  return MI_SUCCESS;
}
MI_S32 MI_SYS_SyncPts(MI_U64 pts) {
  trace("MI_SYS_SyncPts %#llx", (unsigned long long)pts);
  return MI_SUCCESS;
}

MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst, MI_U32 src_fps,
                           MI_U32 dst_fps, MI_U32 bind_type, MI_U32 bind_param) {
  if (!src || !dst) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_SYS_BindChnPort2 %u.%u.%u.%u->%u.%u.%u.%u %u->%u type=%u param=%u", src->eModId,
        src->u32DevId, src->u32ChnId, src->u32PortId, dst->eModId, dst->u32DevId, dst->u32ChnId,
        dst->u32PortId, src_fps, dst_fps, bind_type, bind_param);
  // A binding can thin out frames but not add them, so 25 to 10 is accepted and 10 to 25 refused.
  if (src_fps == 0 || dst_fps == 0 || dst_fps > src_fps) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(sys().mu);
  for (auto& b : sys().binds)
    if (same(b.dst, *dst)) return MI_ERR_EXIST;  // one source per input
  sys().binds.push_back({*src, *dst, src_fps, dst_fps, bind_type, bind_param});
  return MI_SUCCESS;
}

MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst) {
  if (!src || !dst) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_SYS_UnBindChnPort %u.%u.%u.%u->%u.%u.%u.%u", src->eModId, src->u32DevId, src->u32ChnId,
        src->u32PortId, dst->eModId, dst->u32DevId, dst->u32ChnId, dst->u32PortId);
  std::lock_guard lock(sys().mu);
  auto& v = sys().binds;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Both ends must match; naming the right input with another source removes nothing.
    if (same(it->src, *src) && same(it->dst, *dst)) {
      v.erase(it);
      return MI_SUCCESS;
    }
  }
  return MI_ERR_UNEXIST;
}

MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* port, MI_U32 user_depth,
                                    MI_U32 buf_depth) {
  if (!port) return MI_ERR_ILLEGAL_PARAM;
  trace("MI_SYS_SetChnOutputPortDepth %u.%u.%u.%u %u/%u", port->eModId, port->u32DevId,
        port->u32ChnId, port->u32PortId, user_depth, buf_depth);
  if (user_depth > buf_depth) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(sys().mu);
  // divp_feed uses this as the length of its queue of waiting frames; buf_depth is just checked
  // against it.
  sys().depth[key(*port)] = user_depth;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort_t* port, MI_SYS_BufInfo_t* info,
                                  MI_SYS_BUF_HANDLE* handle) {
  if (!port || !info || !handle) return MI_ERR_ILLEGAL_PARAM;
  if (port->eModId != E_MI_MODULE_ID_DIVP) return MI_ERR_NOT_SUPPORT;
  return divp_get_buf(info, handle);
}

MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE handle) {
  return divp_put_buf(handle);
}

MI_S32 MI_SYS_MMA_Alloc(const char* heap, MI_U32 size, MI_PHY* phys) {
  if (!phys || size == 0) return MI_ERR_ILLEGAL_PARAM;
  if (heap && std::strcmp(heap, "mma_heap_name0") != 0) return MI_ERR_UNEXIST;
  if (size > (64u << 20)) return MI_ERR_NOMEM;
  auto* b = new (std::nothrow) SysState::Block;
  if (!b) return MI_ERR_NOMEM;
  // Cleared before the lock is taken, so a large block does not hold up the frame path.
  b->mem.assign(size, 0);
  std::lock_guard lock(sys().mu);
  MI_PHY p = sys().next_phys;
  // Rounds up to whole 4 KiB pages: 5000 bytes advance the address by 0x2000. Freed addresses are
  // not handed out again.
  sys().next_phys += (size + 0xFFF) & ~MI_PHY(0xFFF);
  sys().heap[p] = b;
  *phys = p;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_MMA_Free(MI_PHY phys) {
  std::lock_guard lock(sys().mu);
  auto it = sys().heap.find(phys);
  if (it == sys().heap.end()) return MI_ERR_UNEXIST;
  // Pointers obtained from Mmap or mma_virt for this block dangle from here on.
  delete it->second;
  sys().heap.erase(it);
  return MI_SUCCESS;
}

MI_S32 MI_SYS_Mmap(MI_PHY phys, MI_U32 size, void** virt, MI_BOOL) {
  if (!virt) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard lock(sys().mu);
  // Takes the start address of a block, unlike mma_virt, which also accepts addresses inside one.
  auto it = sys().heap.find(phys);
  if (it == sys().heap.end() || size > it->second->mem.size()) return MI_ERR_UNEXIST;
  *virt = it->second->mem.data();
  return MI_SUCCESS;
}

MI_S32 MI_SYS_Munmap(void* virt, MI_U32) {
  return virt ? MI_SUCCESS : MI_ERR_ILLEGAL_PARAM;
}
