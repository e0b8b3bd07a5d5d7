// G.711 helpers: the fixed vectors, buffer handling, a sweep of every sample and every code, and
// a comparison with ffmpeg's pcm_alaw / pcm_mulaw in which every difference must be a named one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "camera/g711/g711.h"
#include "platform/tests/scratch_dir.h"

namespace {

constexpr unsigned char kA = G711_TYPE_ALAW;
constexpr unsigned char kU = G711_TYPE_ULAW;

uint8_t enc1(unsigned char law, int16_t x) {
  uint8_t out = 0xEE;
  unsigned int n = 0;
  EXPECT_EQ(vexo_g711_encode(law, reinterpret_cast<const unsigned char*>(&x), 2, &out, &n), 0);
  EXPECT_EQ(n, 1u);
  return out;
}

std::array<int16_t, 256> decode_all(unsigned char law) {
  std::array<uint8_t, 256> codes;
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  std::array<int16_t, 256> pcm{};
  unsigned int n = 0;
  EXPECT_EQ(
      vexo_g711_decode(law, codes.data(), 256, reinterpret_cast<unsigned char*>(pcm.data()), &n),
      0);
  EXPECT_EQ(n, 512u);
  return pcm;
}

std::vector<uint8_t> encode_all(unsigned char law) {
  std::vector<int16_t> pcm(65536);
  for (int i = 0; i < 65536; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
  std::vector<uint8_t> out(65536);
  unsigned int n = 0;
  EXPECT_EQ(vexo_g711_encode(law, reinterpret_cast<const unsigned char*>(pcm.data()), 131072,
                             out.data(), &n),
            0);
  EXPECT_EQ(n, 65536u);
  return out;
}

TEST(G711, FixedVectors) {
  struct Case {
    int16_t x;
    uint8_t alaw, ulaw;
  };
  const Case cases[] = {
      {0, 0xD5, 0xFF},  {-1, 0x55, 0x7F},     {1, 0xD5, 0xFF},      {3, 0xD5, 0xFF},
      {-3, 0x55, 0x7F}, {-32768, 0x2A, 0x00}, {-32767, 0x2A, 0x00}, {32767, 0xAA, 0x80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc1(kA, c.x), c.alaw) << c.x;
    EXPECT_EQ(enc1(kU, c.x), c.ulaw) << c.x;
  }
  // Any type other than 0 is mu-law.
  EXPECT_EQ(enc1(7, -1), 0x7F);
  auto u = decode_all(kU);
  EXPECT_EQ(u[0xFF], 2);
  EXPECT_EQ(u[0x7F], -2);
  EXPECT_EQ(u[0x00], -32124);
  EXPECT_EQ(u[0x80], 32124);
  auto a = decode_all(kA);
  EXPECT_EQ(a[0xD5], 8);
  EXPECT_EQ(a[0x55], -8);
  EXPECT_EQ(a[0xAA], 32256);
  EXPECT_EQ(a[0x2A], -32256);
}

TEST(G711, LengthsAndMissingBuffers) {
  const int16_t pcm[4] = {100, -100, 2000, -2000};
  const auto* in = reinterpret_cast<const unsigned char*>(pcm);
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  unsigned int n = 99;
  // An odd byte count drops the last byte.
  ASSERT_EQ(vexo_g711_encode(kU, in, 3, out, &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[1], 0xEE);
  // The 16 kHz variant takes samples 0 and 2 of 8 bytes; 7 bytes give one sample.
  ASSERT_EQ(vexo_g711_encode_16K(kU, in, 8, out, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[0], enc1(kU, 100));
  EXPECT_EQ(out[1], enc1(kU, 2000));
  ASSERT_EQ(vexo_g711_encode_16K(kA, in, 7, out, &n), 0);
  EXPECT_EQ(n, 1u);

  out[0] = 0xEE;
  EXPECT_EQ(vexo_g711_encode(kA, nullptr, 8, out, &n), -1);
  EXPECT_EQ(vexo_g711_encode(kA, in, 8, nullptr, &n), -1);
  EXPECT_EQ(vexo_g711_encode_16K(kA, nullptr, 8, out, &n), -1);
  EXPECT_EQ(vexo_g711_decode(kA, nullptr, 8, out, &n), -1);
  EXPECT_EQ(vexo_g711_decode(kA, out, 1, nullptr, &n), -1);
  EXPECT_EQ(out[0], 0xEE);  // nothing written on a refusal

  int16_t st[8] = {};
  vexo_g711_mono_to_stereo(pcm, 4, st, &n);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(st[4], 2000);
  EXPECT_EQ(st[5], 2000);
}

// Every sample: the code's level never goes down as the sample goes up, the reconstruction
// stays within the quantiser's error of the sample, and a negative sample codes like its
// magnitude with the sign bit cleared.
TEST(G711, EverySampleQuantisesMonotonically) {
  for (unsigned char law : {kA, kU}) {
    auto codes = encode_all(law);
    auto dec = decode_all(law);
    int prev = -40000;
    for (int i = 0; i < 65536; ++i) {
      int x = i - 32768;
      int y = dec[codes[i]];
      EXPECT_GE(y, prev) << "law " << int(law) << " x " << x;
      prev = y;
      // A step is at most a sixteenth of the sample (32 near zero); the error stays within one.
      EXPECT_LE(std::abs(y - x), std::abs(x) / 16 + 32) << "law " << int(law) << " x " << x;
      if (x < 0 && x > -32768) {
        uint8_t pos = codes[i + 2 * (-x)];  // the sample -x
        EXPECT_EQ(codes[i], pos & 0x7F) << "law " << int(law) << " x " << x;
      }
    }
  }
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs a program with an argument vector (no shell), its output discarded; its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_ffmpeg() {
  return run({"ffmpeg", "-version"}) == 0;
}

// ffmpeg quantises to the nearest output level on a grid of 4 samples; our tables keep G.711's
// decision levels. Every difference must fall in one of these named cases.
TEST(G711, MatchesFfmpegExceptNamedCases) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::filesystem::path dir = gwtest::scratch_dir("g711");
  {
    std::vector<int16_t> pcm(65536);
    for (int i = 0; i < 65536; ++i) pcm[i] = static_cast<int16_t>(i - 32768);
    std::ofstream(dir / "pcm.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), 131072);
    std::array<char, 256> codes;
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<char>(c);
    std::ofstream(dir / "codes.raw", std::ios::binary).write(codes.data(), 256);
  }
  const std::string d = dir.string();
  for (std::string f : {"alaw", "mulaw"}) {
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1", "-i",
                   d + "/pcm.raw", "-f", f, d + "/" + f + ".enc"}),
              0);
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-f", f, "-ar", "8000", "-ac", "1", "-i",
                   d + "/codes.raw", "-f", "s16le", d + "/" + f + ".dec"}),
              0);
  }

  for (unsigned char law : {kA, kU}) {
    const std::string f = law == kA ? "alaw" : "mulaw";
    auto ref = read_file(dir / (f + ".enc"));
    auto ref_dec_bytes = read_file(dir / (f + ".dec"));
    ASSERT_EQ(ref.size(), 65536u);
    ASSERT_EQ(ref_dec_bytes.size(), 512u);
    auto ours = encode_all(law);
    auto dec = decode_all(law);

    // Decoding: only mu-law's two zero codes differ (ours gives -2 and +2, ffmpeg 0).
    for (int c = 0; c < 256; ++c) {
      int16_t r;
      std::memcpy(&r, &ref_dec_bytes[2 * c], 2);
      bool zero_code = law == kU && (c == 0x7F || c == 0xFF);
      if (zero_code) {
        EXPECT_EQ(r, 0);
      } else {
        EXPECT_EQ(dec[c], r) << f << " code " << c;
      }
    }

    // Level order of the codes, and G.711's decision levels (where the code of |x| changes).
    std::array<int, 256> rank{};
    {
      std::array<int, 256> order;
      for (int c = 0; c < 256; ++c) order[c] = c;
      std::sort(order.begin(), order.end(), [&](int a, int b) { return dec[a] < dec[b]; });
      for (int r = 0; r < 256; ++r) rank[order[r]] = r;
    }
    std::set<int> levels;
    for (int m = 1; m <= 32767; ++m)
      if (ours[m + 32768] != ours[m - 1 + 32768]) levels.insert(m);
    auto segment = [&](uint8_t code) {
      return ((law == kA ? code ^ 0x55 : ~code & 0xFF) >> 4) & 7;
    };
    auto away = [&](uint8_t code) { return std::abs(static_cast<int>(dec[code])); };

    std::map<std::string, int> named;
    for (int i = 0; i < 65536; ++i) {
      if (ref[i] == ours[i]) continue;
      const int x = i - 32768, mag = x == -32768 ? 32767 : std::abs(x);
      const uint8_t o = ours[i], r = ref[i];
      ASSERT_EQ(std::abs(rank[o] - rank[r]), 1) << f << " x " << x << ": more than one step apart";
      if (x < 0 && levels.count(mag) && away(o) > away(r)) {
        // This encoder takes the magnitude before shifting; the classic encoder codes -x-1.
        ++named["negative sample on a decision level: one step further from zero"];
      } else if (segment(o) != segment(r) && std::abs(dec[r] - x) <= std::abs(dec[o] - x) + 4) {
        ++named["segment start: ffmpeg rounds to the nearer level of the segment below"];
      } else if (x < 0 && away(r) > away(o) &&
                 (levels.count(mag + 1) || levels.count(mag + 2) || levels.count(mag + 3))) {
        ++named["negative sample just below a decision level: ffmpeg's 4-sample grid"];
      } else {
        ADD_FAILURE() << f << " x " << x << " ours " << int(o) << " ffmpeg " << int(r)
                      << ": unexplained";
      }
    }
    for (const auto& [what, n] : named) std::printf("%s: %d x %s\n", f.c_str(), n, what.c_str());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
