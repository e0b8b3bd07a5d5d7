/*
 * Appends diagnostic rows to text files, one per event kind, each opened on its first row.
 * ikcp_trace picks the g_files entry by enum value, lets open_trace create the file if needed, and
 * writes the row; g_mu covers opening and writing, so rows from several threads do not mix.
 */
#include "p2plib/kcp/ikcp_trace.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "p2plib/kcp/ikcp.h"
#include "platform/device_root.h"

namespace {

struct TraceFile {
  const char* name;
  const char* header;
  int values;  // numbers after the time
  bool timed;
  FILE* fp;
  bool tried;
};

// Indexed by ikcp_trace_file, so the order here must follow that enum.
TraceFile g_files[] = {
    {"ikcp_pkt_send", "time,no,num,fast\n", 3, true, nullptr, false},
    {"ikcp_pkt_recv", "time,no,times\n", 2, true, nullptr, false},
    {"ikcp_invxmit", "no,late,advance\n", 3, false, nullptr, false},
    {"ikcp_ack_recv", "time,no\n", 1, true, nullptr, false},
    {"ikcp_ack_send", "time,no\n", 1, true, nullptr, false},
};
std::mutex g_mu;

FILE* open_trace(TraceFile& f) {
  if (f.tried) return f.fp;
  // Set before the attempt, so a failed open is not retried for every later row.
  f.tried = true;
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  strftime(stamp, sizeof stamp, "%H-%M-%S", &local);
  char path[101];
  snprintf(path, sizeof path, "/mnt/sdcard/%s.%s.txt", f.name, stamp);
  f.fp = fopen(plat::device_path(path).c_str(), "a");
  if (f.fp) {
    fputs(f.header, f.fp);
    fflush(f.fp);
  }
  return f.fp;
}

}  // namespace

void ikcp_trace(const ikcpcb* kcp, ikcp_trace_file file, long a, long b, long c) {
  if (!kcp || kcp->conv != IKCP_TRACE_CONV) return;
  std::lock_guard lock(g_mu);
  TraceFile& f = g_files[file];
  FILE* fp = open_trace(f);
  if (!fp) return;
  if (f.timed) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    fprintf(fp, "%lu.%09lu", static_cast<unsigned long>(ts.tv_sec),
            static_cast<unsigned long>(ts.tv_nsec));
    // Arguments beyond the chosen format are ignored: with values 1, only a is printed.
    fprintf(fp,
            f.values == 1   ? ", %ld\n"
            : f.values == 2 ? ", %ld, %ld\n"
                            : ", %ld, %ld, %ld\n",
            a, b, c);
  } else {
    fprintf(fp, "%ld, %ld, %ld\n", a, b, c);
  }
  fflush(fp);
}
