// Remote session descriptions: parse, negotiate an answer and write it back.
#include <cstdint>
#include <string>

#include "p2plib/base/log.h"
#include "p2plib/rtp/sdp.h"

// Builds a remote description from the input and a fixed local one, negotiates between them and
// prints both, with no check between the steps, so a partly filled remote is exercised too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (p2p_log_set_quiet(1), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  rtc_sdp_t remote;
  sdp_init(&remote, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  sdp_parse(&remote, text.c_str());
  rtc_sdp_t local;
  sdp_init(&local, "s", "c", "sha-256 00", "u", "p", SDP_SETUP_PASSIVE);
  sdp_add_rtpmap(&local, "PCMU", 0, 1, 8000, 1);
  sdp_add_video_rtpmap(&local, "H264", 96, 2, 90000, "42001f");
  // Payload type 97 retransmits 96, the H264 entry added just above.
  sdp_add_rtx(&local, 96, 97, 3, 90000);
  sdp_make_answer(&local, &remote, "offer");
  static char buf[16384];
  // Both prints share buf, the second overwriting the first.
  sdp_to_string(&local, "answer", buf, sizeof buf);
  sdp_to_string(&remote, "offer", buf, sizeof buf);
  sdp_free(&local);
  sdp_free(&remote);
  return 0;
}
