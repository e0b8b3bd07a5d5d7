/*
 * Turns the library's numeric error codes into readable text in a buffer the caller supplies. The
 * lookup walks a constant table, and a code it doesn't hold gets a generic text with its number.
 * There is no shared mutable state, so calls from several threads don't disturb each other.
 */
#include "p2plib/stun/stun_errors.h"

#include <cstdio>

namespace {

struct ErrText {
  int code;
  const char* text;
};
// Searched from start to end, so the order of entries is free. A new code needs an entry here to
// get its own text.
constexpr ErrText kErrors[] = {
    {VEXO_P2P_EINSTUNMSG, "Invalid STUN message (VEXO_P2P_EINSTUNMSG)"},
    {VEXO_P2P_EINSTUNMSGLEN, "Invalid STUN message length (VEXO_P2P_EINSTUNMSGLEN)"},
    {VEXO_P2P_EINSTUNMSGTYPE, "Invalid or unexpected STUN message type (VEXO_P2P_EINSTUNMSGTYPE)"},
    {VEXO_P2P_ESTUNTIMEDOUT, "STUN transaction has timed out (VEXO_P2P_ESTUNTIMEDOUT)"},
    {VEXO_P2P_ESTUNTOOMANYATTR, "Too many STUN attributes (VEXO_P2P_ESTUNTOOMANYATTR)"},
    {VEXO_P2P_ESTUNINATTRLEN, "Invalid STUN attribute length (VEXO_P2P_ESTUNINATTRLEN)"},
    {VEXO_P2P_ESTUNDUPATTR, "Found duplicate STUN attribute (VEXO_P2P_ESTUNDUPATTR)"},
    {VEXO_P2P_ESTUNFINGERPRINT, "STUN FINGERPRINT verification failed (VEXO_P2P_ESTUNFINGERPRINT)"},
    {VEXO_P2P_ESTUNMSGINTPOS,
     "Invalid STUN attribute after MESSAGE-INTEGRITY (VEXO_P2P_ESTUNMSGINTPOS)"},
    {VEXO_P2P_ESTUNFINGERPOS, "Invalid STUN attribute after FINGERPRINT (VEXO_P2P_ESTUNFINGERPOS)"},
    {VEXO_P2P_ESTUNNOMAPPEDADDR,
     "STUN (XOR-)MAPPED-ADDRESS attribute not found (VEXO_P2P_ESTUNNOMAPPEDADDR)"},
    {VEXO_P2P_ESTUNIPV6NOTSUPP, "STUN IPv6 attribute not supported (VEXO_P2P_ESTUNIPV6NOTSUPP)"},
    {VEXO_P2P_EINVAF, "Invalid address family value in STUN message (VEXO_P2P_EINVAF)"},
    {VEXO_P2P_ESTUNINSERVER,
     "Invalid STUN server or server not configured (VEXO_P2P_ESTUNINSERVER)"},
    {VEXO_P2P_ESTUNDESTROYED, "STUN object has been destoyed (VEXO_P2P_ESTUNDESTROYED)"},
    {VEXO_P2P_ENOICE, "ICE session not available (VEXO_P2P_ENOICE)"},
    {VEXO_P2P_EICEINPROGRESS, "ICE check is in progress (VEXO_P2P_EICEINPROGRESS)"},
    {VEXO_P2P_EICEFAILED, "ICE connectivity check has failed (VEXO_P2P_EICEFAILED)"},
    {VEXO_P2P_EICEMISMATCH,
     "Default destination does not match any ICE candidates (VEXO_P2P_EICEMISMATCH)"},
    {VEXO_P2P_EICEINCOMPID, "Invalid ICE component ID (VEXO_P2P_EICEINCOMPID)"},
    {VEXO_P2P_EICEINCANDID, "Invalid ICE candidate ID (VEXO_P2P_EICEINCANDID)"},
    {VEXO_P2P_EICEINSRCADDR, "Source address mismatch (VEXO_P2P_EICEINSRCADDR)"},
    {VEXO_P2P_EICEMISSINGSDP, "Missing ICE SDP attribute (VEXO_P2P_EICEMISSINGSDP)"},
    {VEXO_P2P_EICEINCANDSDP, "Invalid SDP candidate attribute (VEXO_P2P_EICEINCANDSDP)"},
    {VEXO_P2P_EICENOHOSTCAND, "No host candidate associated with srflx (VEXO_P2P_EICENOHOSTCAND)"},
    {VEXO_P2P_EICENOMTIMEOUT,
     "Controlled timed-out waiting for  Controlling  to send nominated check "
     "(VEXO_P2P_EICENOMTIMEOUT)"},
    {VEXO_P2P_ETURNINTP, "Invalid or unsupported TURN transport (VEXO_P2P_ETURNINTP)"},
};

}  // namespace

// Returns the number of characters stored, without the NUL. With no buffer there is nowhere to
// write, and code itself comes back, so the result is a length only when buf and size are valid.
int vexo_p2p_strerror(int code, char* buf, size_t size) {
  if (!buf || size == 0) return code;
  int n;
  if (code == 0) {
    n = snprintf(buf, size, "%s", "Success");
  } else {
    const char* text = nullptr;
    // The loop doesn't stop at a match, so if a code were listed twice the later text would win.
    for (const auto& e : kErrors)
      if (e.code == code) text = e.text;
    // The text goes through "%s" so that a percent sign in it would not be taken as a format.
    n = text ? snprintf(buf, size, "%s", text)
             : snprintf(buf, size, "Unknown vexo p2p error %d", code);
  }
  if (n < 0) return 0;
  // snprintf reports the untruncated length, so a cut text counts as size - 1: "Success" in 5
  // bytes stores "Succ" and returns 4, while in 8 bytes it fits and returns 7.
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}
