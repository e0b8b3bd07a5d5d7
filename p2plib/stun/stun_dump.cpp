// Names of STUN methods, classes and error codes, and the readable dump of a message.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "p2plib/stun/stun_attr_desc.h"

namespace {

// Indexed by method number, so entries must keep their places; 5 has no method constant and holds
// a filler.
constexpr const char* kMethodNames[] = {
    "Unknown", "Binding", "SharedSecret", "Allocate",         "Refresh",
    "???",     "Send",    "Data",         "CreatePermission", "ChannelBind"};

struct Reason {
  int code;
  const char* text;
};
// Must stay sorted by code, because vexo_p2p_stun_get_err_reason searches it by halves.
constexpr Reason kReasons[] = {
    {300, "Try Alternate"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {420, "Unknown Attribute"},
    {437, "Allocation Mismatch"},
    {438, "Stale Nonce"},
    {439, "Active Destination Already Set"},
    {441, "Wrong Credentials"},
    {442, "Unsupported Transport Protocol"},
    {445, "Operation for TCP Only"},
    {446, "Connection Failure"},
    {447, "Connection Timeout"},
    {486, "Allocation Quota Reached"},
    {487, "Role Conflict"},
    {500, "Server Error"},
    {508, "Insufficient Capacity"},
    {600, "Global Failure"},
};

// Appends to the dump; writing stops silently once the buffer is full.
struct Out {
  char* buf;
  size_t size;
  // Characters written so far, without the terminating NUL; it never passes size - 1.
  size_t pos = 0;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (pos + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf + pos, size - pos, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, so pos is clamped. With size 10,
    // pos 6 and n 8, the sum 14 becomes 9, and the test at the top then stops further output.
    pos = std::min(size - 1, pos + static_cast<size_t>(n));
  }
  void hex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) add("%02x", p[i]);
    add("\n");
  }
};

// Prints name and length first, then picks the value's format by the descriptor's kind. The kind
// also decides which record type the header pointer is cast to, so a wrong kind would read the
// wrong layout. Each case must end its line itself.
void dump_attr(Out& o, const vexo_p2p_stun_attr_hdr* a) {
  const stun_attr_desc* d = find_attr_desc(a->type);
  if (d)
    o.add("  %s: length=%d", d->name, a->length);
  else
    o.add("  Attr 0x%x: length=%d", a->type, a->length);
  // A type without a descriptor is treated as binary, the form decode stores it in.
  const stun_attr_kind kind = d ? d->kind : K_BINARY;
  switch (kind) {
    case K_ADDR:
    case K_XADDR: {
      const auto* s = reinterpret_cast<const vexo_p2p_stun_sockaddr_attr*>(a);
      if (s->sockaddr.family != VEXO_P2P_AF_INET && s->sockaddr.family != VEXO_P2P_AF_INET6) {
        o.add(", INVALID ADDRESS FAMILY!\n");
        break;
      }
      char text[80];
      vexo_p2p_sockaddr_print(&s->sockaddr, text, sizeof text,
                              VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS);
      o.add(", %s addr=%s\n", s->sockaddr.family == VEXO_P2P_AF_INET ? "IPv4" : "IPv6", text);
      break;
    }
    case K_UINT: {
      const uint32_t v = reinterpret_cast<const vexo_p2p_stun_uint_attr*>(a)->value;
      // The channel number sits in the upper 16 bits of the value: 0x40010000 prints as 16385
      // (0x4001).
      if (a->type == VEXO_P2P_STUN_ATTR_CHANNEL_NUMBER)
        o.add(", chnum=%u (0x%x)\n", v >> 16, v >> 16);
      else if (a->type == VEXO_P2P_STUN_ATTR_MAGIC_COOKIE)
        o.add("\n");
      else
        o.add(", value=%u (0x%x)\n", v, v);
      break;
    }
    case K_STRING: {
      const auto* s = reinterpret_cast<const vexo_p2p_stun_string_attr*>(a);
      // The precision bounds the print to the stored length, and a null pointer is replaced by an
      // empty text.
      o.add(", value=\"%.*s\"\n", s->value.len, s->value.ptr ? s->value.ptr : "");
      break;
    }
    case K_ERRCODE: {
      const auto* e = reinterpret_cast<const vexo_p2p_stun_errcode_attr*>(a);
      o.add(", err_code=%d, reason=\"%.*s\"\n", e->err_code, e->reason.len,
            e->reason.ptr ? e->reason.ptr : "");
      break;
    }
    case K_UNKNOWN: {
      const auto* u = reinterpret_cast<const vexo_p2p_stun_unknown_attr*>(a);
      o.add(", unknown list:");
      for (unsigned i = 0; i < u->attr_count; i++) o.add(" %d", u->attrs[i]);
      o.add("\n");
      break;
    }
    case K_MSGINT:
      o.add(", data=");
      o.hex(reinterpret_cast<const vexo_p2p_stun_msgint_attr*>(a)->hmac, 20);
      break;
    case K_UINT64: {
      const uint64_t v = reinterpret_cast<const vexo_p2p_stun_uint64_attr*>(a)->value;
      uint8_t b[8];
      // Splits the value from the top byte down, so the hex reads the same on any host: i = 0
      // shifts by 56 and i = 7 by 0.
      for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
      o.add(", data=");
      o.hex(b, 8);
      break;
    }
    case K_BINARY:
      // Bytes are printed for DATA only; other binary attributes show just their length.
      if (a->type == VEXO_P2P_STUN_ATTR_DATA) {
        const auto* b = reinterpret_cast<const vexo_p2p_stun_binary_attr*>(a);
        o.add(", data=");
        o.hex(b->data, b->length);
      } else {
        o.add("\n");
      }
      break;
    default:
      o.add("\n");
      break;
  }
}

}  // namespace

const char* vexo_p2p_stun_get_method_name(uint16_t type) {
  // Masks the class bits away first, so 0x0113 gives method 3, "Allocate". Numbers past the table
  // fall back to the filler text.
  const unsigned m = vexo_p2p_stun_method(type);
  return m < sizeof kMethodNames / sizeof kMethodNames[0] ? kMethodNames[m] : "???";
}

const char* vexo_p2p_stun_get_class_name(uint16_t type) {
  switch (vexo_p2p_stun_class(type)) {
    case 0x0000:
      return "request";
    case 0x0010:
      return "indication";
    case 0x0100:
      return "success response";
    // The mask leaves four possible values, so 0x0110 is the one remaining here.
    default:
      return "error response";
  }
}

const char* vexo_p2p_stun_get_err_reason(int code) {
  const auto* end = kReasons + sizeof kReasons / sizeof kReasons[0];
  // Finds the first entry not below code, which must still be compared: 402 lands on 403 and gives
  // null. vexo_p2p_stun_msg_create_response then writes its own numbered text.
  const auto* it =
      std::lower_bound(kReasons, end, code, [](const Reason& r, int c) { return r.code < c; });
  return (it != end && it->code == code) ? it->text : nullptr;
}

// Returns 0 even when the text was cut to fit; *out_len is the length actually written, without
// the NUL.
int vexo_p2p_stun_msg_dump(const vexo_p2p_stun_msg* msg, char* buf, size_t size, size_t* out_len) {
  if (!msg || !buf || size == 0) return -1;
  Out o{buf, size};
  // With size 1 add writes nothing, so this alone terminates the string.
  buf[0] = 0;
  uint32_t w[3];
  // The id is read as three words in host byte order, so on a little-endian host the bytes 01 02
  // 03 04 print as 04030201.
  memcpy(w, msg->tsx_id, 12);
  o.add("STUN %s %s\n", vexo_p2p_stun_get_method_name(msg->type),
        vexo_p2p_stun_get_class_name(msg->type));
  o.add(" Hdr: length=%d, magic=%08x, tsx_id=%08x%08x%08x\n Attributes:\n", msg->length, msg->magic,
        w[0], w[1], w[2]);
  for (unsigned i = 0; i < msg->attr_count; i++) dump_attr(o, msg->attr[i]);
  if (out_len) *out_len = o.pos;
  return 0;
}
