// Library base: message queue, ring buffer, random text, hex, scopes, clock, DTLS identity.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p2plib/base/circle_buffer.h"
#include "p2plib/base/clock.h"
#include "p2plib/base/dtls_identity.h"
#include "p2plib/base/misc_net.h"
#include "p2plib/base/misc_text.h"
#include "p2plib/base/msg_queue.h"

TEST(P2pMsgQueue, PartialPopLeavesRestAsHead) {
  msg_queue* q = msg_queue_create();
  ASSERT_TRUE(q);
  EXPECT_EQ(msg_queue_post(q, 7, "0123456789", 10), 10);
  char buf[16];
  int topic = 0, len = 4;
  // With room for 4 bytes, the pop takes part of the 10-byte message and leaves 6 under the same
  // topic. The size is counted in bytes, not messages.
  EXPECT_EQ(msg_queue_try_pop(q, &topic, buf, &len), 4);
  EXPECT_EQ(topic, 7);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(msg_queue_size(q), 6);
  // The length is room on entry and bytes copied on return, so it must be set again before each
  // pop.
  len = sizeof buf;
  EXPECT_EQ(msg_queue_try_pop(q, &topic, buf, &len), 6);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  // An empty open queue gives 0, which callers can tell from the -1 of a closed one.
  EXPECT_EQ(msg_queue_try_pop(q, &topic, buf, &len), 0);
  msg_queue_destroy(q);
}

TEST(P2pMsgQueue, ItemLimitAndClose) {
  msg_queue* q = msg_queue_create();
  // One byte over the largest accepted message, 204800; the oversized post returns 0 and queues
  // nothing.
  std::vector<char> big(204801, 'x');
  EXPECT_EQ(msg_queue_post(q, 1, big.data(), 204801), 0);
  EXPECT_EQ(msg_queue_size(q), 0);
  EXPECT_EQ(msg_queue_post(q, 1, big.data(), 204800), 204800);
  msg_queue_close(q);
  char b[4];
  int len = 4;
  // Closing takes priority over waiting data: 204800 bytes are still queued, yet the pop fails.
  EXPECT_EQ(msg_queue_try_pop(q, nullptr, b, &len), -1);
  EXPECT_EQ(msg_queue_post(q, 1, "a", 1), -1);
  msg_queue_destroy(q);
}

TEST(P2pMsgQueue, CloseWakesBlockedWaiterAndTimedPopTimesOut) {
  msg_queue* q = msg_queue_create();
  char b[4];
  int len = 4;
  EXPECT_EQ(msg_queue_timed_pop(q, nullptr, b, &len, 10), 0);
  EXPECT_EQ(len, 0);
  int got = 0;
  std::thread t([&] {
    int l = 4;
    got = msg_queue_wait_pop(q, nullptr, b, &l);
  });
  // Gives the thread time to block in the wait, so that the close has a sleeping waiter to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  msg_queue_close(q);
  // The join also makes the plain int got readable here without a lock.
  t.join();
  EXPECT_EQ(got, -1);
  msg_queue_destroy(q);
}

TEST(P2pMsgQueue, ProducersAndConsumerAgreeOnBytes) {
  msg_queue* q = msg_queue_create();
  constexpr int kPer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; p++)
    producers.emplace_back([q] {
      for (int i = 0; i < kPer; i++) msg_queue_post(q, i, "abcdefgh", 8);
    });
  int total = 0;
  char buf[8];
  // Three producers post 500 messages of 8 bytes, 12000 bytes in all. Counting bytes rather than
  // messages keeps the loop right even if a pop returns part of one.
  while (total < 3 * kPer * 8) {
    int len = sizeof buf;
    const int r = msg_queue_wait_pop(q, nullptr, buf, &len);
    ASSERT_GT(r, 0);
    total += r;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(msg_queue_size(q), 0);
  msg_queue_destroy(q);
}

TEST(P2pCircleBuffer, WrapsInTwoPiecesAndCountsTotals) {
  circle_buffer* cb = circle_buffer_create(8);
  EXPECT_EQ(circle_buffer_push_back(cb, "abcdef", 6), 6);
  char out[8];
  EXPECT_EQ(circle_buffer_pop_front(cb, out, 4), 4);
  uint8_t *p1, *p2;
  int l1, l2;
  // Two unread bytes, "ef", sit at offsets 4 and 5, leaving 6 free. The push stores "12" at the
  // end and "3456" at the start, dropping "789", and reports both pieces through the pointers and
  // lengths.
  EXPECT_EQ(circle_buffer_push_back(cb, "123456789", 9, &p1, &l1, &p2, &l2),
            6);  // only the free space
  EXPECT_EQ(l1, 2);
  EXPECT_EQ(l2, 4);
  EXPECT_EQ(circle_buffer_free_space(cb), 0);
  EXPECT_EQ(circle_buffer_pop_front(cb, out, 8), 8);
  EXPECT_EQ(std::string(out, 8), "ef123456");
  // Totals count accepted bytes: 6 + 6 in and 4 + 8 out, without the three refused.
  EXPECT_EQ(circle_buffer_total_in(cb), 12u);
  EXPECT_EQ(circle_buffer_total_out(cb), 12u);
  circle_buffer_close(cb);
  EXPECT_EQ(circle_buffer_push_back(cb, "x", 1), -1);
  EXPECT_EQ(circle_buffer_pop_front(cb, nullptr, 1), -1);
  // Closed is reported as -1, so a test for a positive value would miss it.
  EXPECT_EQ(circle_buffer_is_closed(cb), -1);
  circle_buffer_destroy(cb);
}

TEST(P2pRandom, ShapesOfRandomText) {
  char s[5];
  // The size includes the terminator, so 5 yields four characters.
  misc_random_string(s, 5);
  EXPECT_EQ(strlen(s), 4u);
  for (char c : std::string(s)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
  char d[20];
  misc_random_digits(d, 20);
  EXPECT_EQ(strlen(d), 19u);
  for (char c : std::string(d)) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)));
  // About 78 occurrences of each value are expected, so a missing one means a faulty range, not
  // bad luck. The value 255 must not appear at all.
  std::vector<uint8_t> b(20000);
  misc_random_bytes(b.data(), static_cast<int>(b.size()));
  int seen[256] = {};
  for (uint8_t v : b) seen[v]++;
  EXPECT_EQ(seen[255], 0);
  for (int v = 0; v < 255; v++) EXPECT_GT(seen[v], 0) << v;
  char a[25], c2[25];
  misc_random_string(a, 25);
  misc_random_string(c2, 25);
  EXPECT_STRNE(a, c2);
}

TEST(P2pHex, DigitsValuesAndSeparatedText) {
  EXPECT_EQ(misc_hex_digit(11), 'b');
  // Out-of-range input maps to zero rather than an error, so callers cannot tell 'g' from '0' by
  // the result.
  EXPECT_EQ(misc_hex_digit(16), '0');
  EXPECT_EQ(misc_hex_value('F'), 15);
  EXPECT_EQ(misc_hex_value('g'), 0);
  const uint8_t bytes[] = {0x01, 0xab, 0xff};
  // Three bytes need 6 digits, 2 separators and a terminator: exactly 9. A buffer of 8 fails,
  // while 7 is enough without separators.
  char out[9];
  EXPECT_EQ(misc_bytes_to_hex(out, sizeof out, bytes, 3, ":"), 8);
  EXPECT_STREQ(out, "01:ab:ff");
  EXPECT_EQ(misc_bytes_to_hex(out, 8, bytes, 3, ":"), -1);
  EXPECT_EQ(misc_bytes_to_hex(out, 7, bytes, 3, nullptr), 6);
  EXPECT_EQ(misc_strncasecmp("ABc", "abd", 2), 0);
  EXPECT_LT(misc_strncasecmp("ABc", "abd", 3), 0);
}

TEST(P2pAddrScope, ScopeTable) {
  struct Case {
    const char* text;
    int scope;
  };
  // Loopback gives 1, link-local 2, the unspecified address 3 and the remaining cases 4. The pair
  // febf::1 and fec0::1 straddles the upper edge of fe80::/10.
  const Case cases[] = {
      {"169.254.1.1", 2}, {"127.0.0.2", 1}, {"0.0.0.0", 3}, {"10.0.0.1", 4}, {"fe80::1", 2},
      {"febf::1", 2},     {"fec0::1", 4},   {"::1", 1},     {"::", 3},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (strchr(c.text, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.text, &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, c.text, &a->sin_addr);
    }
    EXPECT_EQ(misc_addr_scope(reinterpret_cast<sockaddr*>(&ss)), c.scope) << c.text;
  }
  EXPECT_TRUE(misc_is_ip_literal("2001:db8::1", 11));
  EXPECT_FALSE(misc_is_ipv4_literal("stun.example", 12));
  // The length bounds the text: the first 9 characters are a full address, and the "xyz" behind
  // them is not read as part of it.
  EXPECT_TRUE(misc_is_ipv4_literal("192.0.2.1xyz", 9));
}

TEST(P2pClock, ManualClockDrivesTimersInOrder) {
  // Time now moves only through misc_clock_advance, so the timers need no event loop and the test
  // does not sleep.
  misc_clock_use_manual(true, 1000);
  EXPECT_TRUE(misc_time_expired(misc_get_time_ms(), 0));
  std::vector<int> fired;
  p2p_timer* once = p2p_timer_new(nullptr, &fired);
  p2p_timer* every = p2p_timer_new(nullptr, &fired);
  p2p_timer_start(
      once, [](p2p_timer* t) { static_cast<std::vector<int>*>(t->data)->push_back(1); }, 25, 0);
  p2p_timer_start(
      every, [](p2p_timer* t) { static_cast<std::vector<int>*>(t->data)->push_back(2); }, 10, 10);
  // From 1000 to 1030 the repeating timer is due at 1010, 1020 and 1030 and the single one at
  // 1025, hence 2, 2, 1, 2. A timer due exactly at the end still fires.
  misc_clock_advance(30);
  EXPECT_EQ(fired, (std::vector<int>{2, 2, 1, 2}));
  EXPECT_EQ(misc_get_time_ms(), 1030u);
  // 30 ms have passed since 1000, one short of 31.
  EXPECT_FALSE(misc_time_expired(1000, 31));
  p2p_timer_free(once);
  p2p_timer_free(every);
  // The switch is global, so it must be undone for later tests that need real time.
  misc_clock_use_manual(false);
}

TEST(P2pDtlsIdentity, KeyCertificateAndFingerprints) {
  misc_dtls_identity id{};
  // Holds the buffer's capacity on entry and the text length with its terminator on return.
  id.key_len = sizeof id.key;
  ASSERT_EQ(misc_gen_ec_key(id.key, &id.key_len), 0);
  EXPECT_EQ(id.key_len, static_cast<int>(strlen(id.key)) + 1);
  EXPECT_NE(strstr(id.key, "BEGIN EC PRIVATE KEY"), nullptr);
  id.cert_len = sizeof id.cert;
  ASSERT_EQ(misc_gen_self_signed_cert(id.key, id.key_len, id.cert, &id.cert_len), 0);
  ASSERT_EQ(
      misc_cert_fingerprint("sha-256", id.cert, id.cert_len, id.fingerprint, sizeof id.fingerprint),
      0);
  // An 8-character "sha-256 " prefix, then 32 bytes as 64 digits with 31 colons: 8 + 95. SHA-1
  // gives 6 + 40 + 19 by the same count.
  EXPECT_EQ(strlen(id.fingerprint), 103u);
  EXPECT_EQ(std::string(id.fingerprint, 8), "sha-256 ");
  char fp1[128];
  ASSERT_EQ(misc_cert_fingerprint("sha-1", id.cert, id.cert_len, fp1, sizeof fp1), 0);
  EXPECT_EQ(strlen(fp1), 6u + 59u);
  EXPECT_EQ(misc_cert_fingerprint("md5", id.cert, id.cert_len, fp1, sizeof fp1), -1);
  EXPECT_EQ(misc_cert_fingerprint("sha-256", id.cert, id.cert_len, fp1, 50), -1);
  EXPECT_EQ(misc_cert_fingerprint("sha-256", "garbage", 8, fp1, sizeof fp1), -1);

  // openssl agrees on the fingerprint and the subject.
  char path[] = "/tmp/p2p_certXXXXXX";
  // Replaces the X characters in path with a unique name, so path must be a writable array and is
  // usable only after this call.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, id.cert, strlen(id.cert)), static_cast<ssize_t>(strlen(id.cert)));
  close(fd);
  const std::string cmd =
      std::string("openssl x509 -noout -fingerprint -sha256 -subject -in ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char out[512] = {};
  const size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  unlink(path);
  std::string text(out, n);
  std::string ours = std::string(id.fingerprint + 8);
  // The openssl tool prints upper-case hex while ours is lower-case; the algorithm prefix was
  // already skipped by the offset of 8.
  for (auto& c : ours) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(text.find(ours), std::string::npos) << text;
  EXPECT_NE(text.find("CN = Cert, O = WebRTC, C = US"), std::string::npos) << text;
}
