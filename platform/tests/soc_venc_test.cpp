// The emulated encoder's stream stays whole when its reader falls behind: every slice it hands
// out follows the one before (frame_num one up, or an IDR), whatever the reader missed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/soc/mi_venc.h"
#include "platform/soc/soc_internal.h"

namespace {

// Reads the bits of a NAL unit's body, emulation prevention bytes taken out.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
      rbsp_.push_back(p[i]);
    }
  }
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      const size_t byte = pos_ / 8;
      const uint32_t bit = byte < rbsp_.size() ? (rbsp_[byte] >> (7 - pos_ % 8)) & 1u : 0u;
      v = v << 1 | bit;
    }
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
};

struct Slice {
  bool idr;
  uint32_t frame_num;
};

// The slices of an Annex B access unit, with the frame_num width its SPS gives.
std::vector<Slice> slices(const std::vector<uint8_t>& au, int* frame_num_bits) {
  std::vector<Slice> out;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    Bits b(au.data() + starts[k], end - starts[k]);
    const uint32_t type = b.u(8) & 0x1F;
    if (type == 7) {
      b.u(24);  // profile (baseline: no chroma fields), constraints, level
      b.ue();   // SPS id
      *frame_num_bits = int(b.ue()) + 4;
    } else if (type == 1 || type == 5) {
      b.ue();  // first macroblock
      b.ue();  // slice type
      b.ue();  // PPS id
      out.push_back({type == 5, b.u(*frame_num_bits)});
    }
  }
  return out;
}

class SocVenc : public ::testing::Test {
 protected:
  static constexpr MI_U32 kChn = 0;
  void SetUp() override {
    MI_VENC_ChnAttr_t a{};
    a.stVeAttr.eType = E_MI_VENC_MODTYPE_H264E;
    a.stVeAttr.u32PicWidth = a.stVeAttr.u32MaxPicWidth = 64;
    a.stVeAttr.u32PicHeight = a.stVeAttr.u32MaxPicHeight = 48;
    a.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264FIXQP;
    a.stRcAttr.u32Gop = 50;
    a.stRcAttr.u32SrcFrmRateNum = 25;
    a.stRcAttr.u32SrcFrmRateDen = 1;
    a.stRcAttr.u32IQp = a.stRcAttr.u32PQp = 30;
    ASSERT_EQ(MI_VENC_CreateChn(kChn, &a), MI_SUCCESS);
    ASSERT_EQ(MI_VENC_StartRecvPic(kChn), MI_SUCCESS);
    pic_.alloc(64, 48);
  }
  void TearDown() override {
    MI_VENC_StopRecvPic(kChn);
    MI_VENC_DestroyChn(kChn);
  }
  void feed(int n) {
    for (int i = 0; i < n; ++i, ++fed_) {
      for (size_t k = 0; k < pic_.y.size(); ++k) pic_.y[k] = uint8_t(k * 3 + fed_ * 11);
      plat::soc::venc_feed(kChn, pic_);
    }
  }
  // Takes every unit waiting and checks that each slice follows the one before.
  int drain() {
    int n = 0;
    MI_VENC_Pack_t pack{};
    MI_VENC_Stream_t stream{&pack, 1, 0};
    while (MI_VENC_GetStream(kChn, &stream, 0) == MI_SUCCESS) {
      const std::vector<uint8_t> au(pack.pu8Addr, pack.pu8Addr + pack.u32Len);
      EXPECT_EQ(MI_VENC_ReleaseStream(kChn, &stream), MI_SUCCESS);
      for (const Slice& s : slices(au, &frame_num_bits_)) {
        if (s.idr) {
          EXPECT_EQ(0u, s.frame_num) << "unit " << taken_;
          ++idrs_;
        } else {
          EXPECT_TRUE(last_ >= 0) << "a P slice before any IDR, unit " << taken_;
          EXPECT_EQ((uint32_t(last_) + 1) % (1u << frame_num_bits_), s.frame_num)
              << "unit " << taken_;
        }
        last_ = int(s.frame_num);
      }
      ++taken_;
      ++n;
      stream = {&pack, 1, 0};
    }
    return n;
  }
  plat::soc::Picture pic_;
  int fed_ = 0, taken_ = 0, idrs_ = 0, last_ = -1, frame_num_bits_ = 16;
};

TEST_F(SocVenc, AReaderThatFellBehindGetsAStreamThatFollowsOn) {
  feed(30);  // no reader: the stream buffer fills and the rest is not encoded
  const int first = drain();
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 30);
  EXPECT_EQ(1, idrs_);
  feed(3);
  EXPECT_EQ(3, drain());
  // An IDR asked for while the buffer is full comes with the next picture encoded.
  feed(40);
  ASSERT_EQ(MI_VENC_RequestIdr(kChn, 1), MI_SUCCESS);
  feed(5);
  drain();
  feed(2);
  EXPECT_EQ(2, drain());
  EXPECT_EQ(2, idrs_);
  EXPECT_GT(taken_, 0);
}

}  // namespace
