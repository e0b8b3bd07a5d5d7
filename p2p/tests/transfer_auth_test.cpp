// The client login check against digests worked out independently.
#include <gtest/gtest.h>

#include <cstring>

#include "p2p/transfer/transfer_auth.h"

namespace {

// Runs the login check on hand-built client records and expects 0 for one pair of user and digest,
// -1 for the others. One helper fills the device's side (user, password, local key), the other the
// record a client sends. The expected digest is a fixed string, so a mistake shared by the digest
// function and the check still shows.
P2P_LOGIN_S login() {
  P2P_LOGIN_S l{};
  strcpy(l.user, "admin");
  memcpy(l.passwd, "ad123456", 8);
  strcpy(l.localKey, "0123456789abcdef");
  return l;
}

P2P_USER_INFO_S info(const char* user, const char* digest) {
  P2P_USER_INFO_S u{};
  u.magic = P2P_MAGIC;
  // The record starts zeroed and the copy stops one byte short, so a terminator remains.
  strncpy(u.user, user, sizeof u.user - 1);
  strncpy(u.passwd, digest, sizeof u.passwd - 1);
  return u;
}

TEST(TransferAuth, OnlyAdminWithTheLowerCaseDigestPasses) {
  const P2P_LOGIN_S l = login();
  char d[33];
  p2p_login_digest(&l, d);
  EXPECT_STREQ("6927387121a25068e592193a86f79142", d);
  struct {
    const char* user;
    const char* digest;
    int rc;
  } cases[] = {
      {"admin", "6927387121a25068e592193a86f79142", 0},
      {"Admin", "6927387121a25068e592193a86f79142", -1},
      {"admin ", "6927387121a25068e592193a86f79142", -1},
      {"admin", "6927387121A25068E592193A86F79142", -1},  // upper-case hex
      {"admin", "6927387121a25068e592193a86f7914", -1},   // one digit short
      {"admin", "6927387121a25068e592193a86f791420", -1},
      {"admin", "", -1},
      {"", "", -1},
  };
  for (const auto& c : cases) {
    const P2P_USER_INFO_S u = info(c.user, c.digest);
    EXPECT_EQ(c.rc, p2p_login_check(&u, &l)) << c.user << " " << c.digest;
  }
  // A digest of another local key is refused.
  P2P_LOGIN_S other = l;
  strcpy(other.localKey, "fedcba9876543210");
  char od[33];
  p2p_login_digest(&other, od);
  // Right user and a well-formed digest: only the local key behind it differs.
  const P2P_USER_INFO_S u = info("admin", od);
  EXPECT_EQ(-1, p2p_login_check(&u, &l));
}

TEST(TransferAuth, FieldsWithoutNulAreNeverReadPast) {
  const P2P_LOGIN_S l = login();
  uint8_t rec[104];
  memset(rec, 'a', sizeof rec);  // no NUL anywhere
  P2P_USER_INFO_S u{};
  // Decoding must accept these bytes, so the refusal comes from the login check.
  ASSERT_EQ(0, p2p_user_info_decode(rec, sizeof rec, &u));
  EXPECT_EQ(-1, p2p_login_check(&u, &l));
}

}  // namespace
