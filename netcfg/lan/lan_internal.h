// The LAN control context shared by the server thread, the senders, the command handlers and
// the discovery tick.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread/thread.h"
#include "base/timer/sys_timer.h"
#include "cloud/hooks/netcfg_hooks.h"
#include "netcfg/lan/lan_frame.h"

namespace netcfg {

enum { LAN_CLIENT_MAX = 3 };

constexpr int kLanNoClient = -940;
constexpr int kLanFaultyClient = -925;
constexpr int kLanSendFailed = -909;

struct LanClient {
  int fd = -1;
  uint64_t gen = 0;   // unique per accepted connection: an fd number is reused, this is not
  uint32_t last = 0;  // POSIX seconds of the last whole frame
  int fault = 0;      // 1: closed at the next turn of the server thread
  std::vector<uint8_t> pending;     // the start of a frame that later receives complete
  std::vector<std::string> phones;  // signaling senders ("from") seen on this connection
  uint32_t last_seq = 0;            // replay check: the last envelope sequence taken
  bool seq_seen = false;
};

struct LanCtx {
  ~LanCtx();     // closes the wake pipe
  int mode = 0;  // 0 LAN control, 1 AirKiss LAN
  uint8_t default_key[16] = {};

  // Guards the client table and count, the skip flag, and every send to a client: a client
  // socket is closed only under it, so a send never reaches a reused descriptor.
  std::mutex mu;
  LanClient clients[LAN_CLIENT_MAX];
  int count = 0;
  uint8_t disc_skip = 0;
  uint64_t next_gen = 1;

  std::atomic<int> server_fd{-1};
  std::atomic<uint16_t> bound_port{0};
  int wake_rd = -1, wake_wr = -1;  // wakes the server thread's wait
  THRD_HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // the thread function has returned

  TIMER_ID timer = 0;
  int udp_fd = -1;  // discovery socket: the "sys_timer" thread only
  uint16_t msg_id = 0;
  bool msg_reg = false;
};

// The running context, or none: holders keep it alive while they use it.
std::shared_ptr<LanCtx> lan_ctx();

// Encrypts (when asked and there is a payload) under the current key, frames and sends to the
// client whose descriptor and generation match, under the LAN mutex. 0; -925 unknown or faulty
// client (gen 0 matches any generation); -909 short send (the client is marked faulty).
int lan_send_frame(LanCtx& c, int fd, uint64_t gen, uint32_t fr_num, uint32_t fr_type,
                   uint32_t ret_code, const void* data, uint32_t len, bool encrypt);
// The same, the caller already holding c.mu.
int lan_send_frame_locked(LanCtx& c, LanClient& cl, uint32_t fr_num, uint32_t fr_type,
                          uint32_t ret_code, const void* data, uint32_t len, bool encrypt);
// The payload key: the local key once activated, else the default LAN key.
void lan_current_key(const LanCtx& c, uint8_t key[16], bool* activated);

// One checked frame from a client, on the server thread.
void lan_handle_frame(LanCtx& c, int fd, uint64_t gen, const LAN_FRAME_S& f);

// The server thread ("lpc_task") and the 5 s discovery tick.
void lan_server_task(void* arg);
void lan_dev_tm_cb(TIMER_ID id, void* arg);
// Closes the discovery socket (on exit).
void lan_discovery_close(LanCtx& c);

}  // namespace netcfg

namespace netcfg {
// What a LAN thread is handed: its own hold on the context.
struct ThreadArg {
  std::shared_ptr<LanCtx> ctx;
};
bool lan_replay_check_on();
LAN_IPC_FRM_CB lan_ipc_cb();
}  // namespace netcfg
