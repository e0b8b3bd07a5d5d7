// Transport addresses: parse, print, compare and NAT64.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "p2plib/addr/sockaddr.h"

namespace {
std::string print(const vexo_p2p_sockaddr& a, int flags) {
  char buf[64];
  return vexo_p2p_sockaddr_print(&a, buf, sizeof buf, flags);
}
}  // namespace

TEST(P2pSockaddr, ParseAndPrint) {
  vexo_p2p_sockaddr a;
  ASSERT_EQ(vexo_p2p_sockaddr_parse(&a, "192.0.2.1", 3478), 0);
  // Families carry Linux's AF_INET and AF_INET6 values, 2 and 10, and the lengths match
  // sockaddr_in and sockaddr_in6.
  EXPECT_EQ(a.family, 2);
  EXPECT_EQ(vexo_p2p_sockaddr_len(&a), 16);
  EXPECT_EQ(print(a, VEXO_P2P_PRINT_PORT), "192.0.2.1:3478");
  ASSERT_EQ(vexo_p2p_sockaddr_parse(&a, "2001:db8::1", 3478), 0);
  EXPECT_EQ(a.family, 10);
  EXPECT_EQ(vexo_p2p_sockaddr_len(&a), 28);
  EXPECT_EQ(print(a, VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS), "[2001:db8::1]:3478");
  EXPECT_EQ(print(a, 0), "2001:db8::1");
  // The parser takes complete numeric addresses: a host name, too few or too many octets and a
  // non-hex digit are all refused.
  for (const char* bad : {"localhost", "", "1.2.3", "1.2.3.4.5", "::g"})
    EXPECT_NE(vexo_p2p_sockaddr_parse(&a, bad, 1), 0) << bad;
  // The variable held a valid IPv6 address before the loop, so family 0 shows that a failed parse
  // clears it. The accessors then report 0xFFFF and null.
  EXPECT_EQ(a.family, 0);
  EXPECT_EQ(vexo_p2p_sockaddr_get_port(&a), 0xFFFF);
  EXPECT_EQ(vexo_p2p_sockaddr_os_ptr(&a), nullptr);
}

TEST(P2pSockaddr, EqualityHasAddrAndCopy) {
  vexo_p2p_sockaddr a, b, z;
  vexo_p2p_sockaddr_parse(&a, "192.0.2.1", 1000);
  vexo_p2p_sockaddr_parse(&b, "192.0.2.1", 1001);
  EXPECT_FALSE(vexo_p2p_sockaddr_equal(&a, &b));
  // The port takes part in equality: the same IP compares equal once both ports are 1000.
  vexo_p2p_sockaddr_set_port(&b, 1000);
  EXPECT_TRUE(vexo_p2p_sockaddr_equal(&a, &b));
  EXPECT_FALSE(vexo_p2p_sockaddr_equal(&a, nullptr));
  vexo_p2p_sockaddr_parse(&z, "0.0.0.0", 0);
  EXPECT_FALSE(vexo_p2p_sockaddr_has_addr(&z));
  EXPECT_TRUE(vexo_p2p_sockaddr_has_addr(&a));
  vexo_p2p_sockaddr c{};
  vexo_p2p_sockaddr_copy(&c, &a);
  EXPECT_TRUE(vexo_p2p_sockaddr_equal(&c, &a));
  // Converting to the system's form and back must lose neither address nor port, as equality
  // checks both.
  sockaddr_storage os;
  ASSERT_EQ(vexo_p2p_sockaddr_to_os(&a, &os), 0);
  vexo_p2p_sockaddr back;
  ASSERT_EQ(vexo_p2p_sockaddr_from_os(&back, reinterpret_cast<sockaddr*>(&os)), 0);
  EXPECT_TRUE(vexo_p2p_sockaddr_equal(&back, &a));
}

TEST(P2pSockaddr, Nat64SynthesisAndRecognition) {
  vexo_p2p_sockaddr prefix, v4, v6, other_prefix;
  vexo_p2p_sockaddr_parse(&prefix, "64:ff9b::", 0);
  vexo_p2p_sockaddr_parse(&v4, "192.0.2.33", 5000);
  ASSERT_EQ(vexo_p2p_sockaddr_nat64_synth(&v6, &v4, &prefix), 0);
  // The IPv4 bytes 192, 0, 2, 33 are c0 00 02 21 in hex and fill the low 32 bits, printed as
  // c000:221. The port 5000 comes from the IPv4 address, since the prefix was parsed with 0.
  EXPECT_EQ(print(v6, VEXO_P2P_PRINT_PORT | VEXO_P2P_PRINT_BRACKETS), "[64:ff9b::c000:221]:5000");
  EXPECT_TRUE(vexo_p2p_sockaddr_is_nat64_of(&v6, &v4));
  EXPECT_TRUE(vexo_p2p_sockaddr_is_nat64_of(&v6, &v4, &prefix));
  vexo_p2p_sockaddr_parse(&other_prefix, "2001:db8::", 0);
  // The embedded IPv4 address still matches, but a prefix that is given must match too.
  EXPECT_FALSE(vexo_p2p_sockaddr_is_nat64_of(&v6, &v4, &other_prefix));
  EXPECT_NE(vexo_p2p_sockaddr_nat64_synth(&v6, &prefix, &v4), 0);  // families swapped
}

TEST(P2pSockaddr, NtoaBufferIsPerThread) {
  vexo_p2p_sockaddr a, b;
  vexo_p2p_sockaddr_parse(&a, "192.0.2.1", 1);
  vexo_p2p_sockaddr_parse(&b, "2001:db8::2", 1);
  const char* mine = vexo_p2p_sockaddr_ntoa(&a);
  // Joining first ensures the other thread has finished formatting before the first pointer is
  // read again; a shared buffer would now hold its text.
  std::thread([&] { EXPECT_STREQ(vexo_p2p_sockaddr_ntoa(&b), "2001:db8::2"); }).join();
  EXPECT_STREQ(mine, "192.0.2.1");
}
