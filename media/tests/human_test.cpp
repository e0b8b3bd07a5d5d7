// Human detection: the changed region, box decoding and suppression, hysteresis, a tiny ONNX
// model, and the built-in detector of this host on real footage of walking people.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/human/detector.h"
#include "media/human/detector_model.h"
#include "media/human/human_detect.h"
#include "media/human/human_internal.h"
#include "media_test_env.h"

namespace {

TEST(HumanRoi, NoChangeOrAChangeEverywhereIsNotExamined) {
  std::vector<uint8_t> map(60 * 36, 0);
  HD_ROI_S roi{};
  EXPECT_EQ(HumanRoiFromMap(map.data(), 60, 60, 36, 480, 288, &roi), 0);
  map[0] = map[60 * 36 - 1] = 255;  // touches all four borders
  EXPECT_EQ(HumanRoiFromMap(map.data(), 60, 60, 36, 480, 288, &roi), 0);
}

TEST(HumanRoi, RegionGrowsByABlockAndPadsToThirtyTwo) {
  std::vector<uint8_t> map(60 * 36, 0);
  map[10 * 60 + 20] = 255;
  HD_ROI_S roi{};
  ASSERT_EQ(HumanRoiFromMap(map.data(), 60, 60, 36, 480, 288, &roi), 1);
  EXPECT_EQ(roi.x1, 19 * 8);
  EXPECT_EQ(roi.x2, 22 * 8 - 1);
  EXPECT_EQ(roi.y1, 9 * 8);
  EXPECT_EQ(roi.y2, 12 * 8 - 1);
  HD_ROI_S left{0, 50, 99, 81};  // 100 wide at x = 0: all 28 columns go to the right
  HumanRoiPad(&left);
  EXPECT_EQ(left.x1, 0);
  EXPECT_EQ(left.x2, 127);
  HD_ROI_S right{400, 0, 479, 287};  // 80 wide at the right edge: padded to the left
  HumanRoiPad(&right);
  EXPECT_EQ(right.x2, 479);
  EXPECT_EQ(right.x2 - right.x1 + 1, 96);
}

BBOX_S box(int x1, int y1, int x2, int y2, float score, int cls = 0) {
  BBOX_S b{};
  b.x1 = int16_t(x1), b.y1 = int16_t(y1), b.x2 = int16_t(x2), b.y2 = int16_t(y2);
  b.score = score;
  b.class_idx = int16_t(cls);
  return b;
}

TEST(HumanBoxes, SuppressionDropsOnlyStrictlyWeakerOverlaps) {
  // 100x100 boxes shifted by 25: IoU 75/125 = 0.6.
  std::vector<BBOX_S> v = {box(0, 0, 100, 100, 0.7f), box(25, 0, 125, 100, 0.9f)};
  SuppressBoxes(v, 0.5f);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FLOAT_EQ(v[0].score, 0.9f);
  std::vector<BBOX_S> eq = {box(0, 0, 100, 100, 0.8f), box(25, 0, 125, 100, 0.8f)};
  SuppressBoxes(eq, 0.5f);
  EXPECT_EQ(eq.size(), 2u);
  std::vector<BBOX_S> other = {box(0, 0, 100, 100, 0.7f),
                               box(25, 0, 125, 100, 0.9f, 1)};  // another class
  SuppressBoxes(other, 0.5f);
  EXPECT_EQ(other.size(), 2u);
}

// A kind-2 model with one class and one anchor per cell on a 4x4 grid.
DETECTOR_MODEL_S grid_model(const std::vector<std::pair<int, float>>& objectness) {
  DETECTOR_MODEL_S m;
  m.kind = 2;
  m.num_outputs = 1;
  m.num_classes = 1;
  m.anchors_per_output = {1};
  m.anchors = {1.0f, 1.0f};
  DETECTOR_TENSOR_S t;
  t.c = 6, t.h = 4, t.w = 4;
  t.data.assign(6 * 16, 0.0f);
  for (int i = 0; i < 16; ++i) t.data[size_t(4 * 16 + i)] = -10.0f;
  for (auto& [cell, o] : objectness) t.data[size_t(4 * 16 + cell)] = o;
  m.outputs = {t};
  return m;
}

TEST(HumanBoxes, GridDecodingScoresThresholdAndBestFive) {
  // One class: a cell's score is its objectness probability; 0.4 keeps logistic(0) = 0.5, not
  // logistic(-1).
  std::vector<BBOX_S> out;
  auto m = grid_model({{5, 0.0f}, {6, -1.0f}});
  ASSERT_EQ(DecodeBoxes(m, 0.4f, 0.5f, 5, 128, 128, out), 1);
  EXPECT_FLOAT_EQ(out[0].score, 0.5f);
  // Cell (row 1, column 1): centre (1.5/4), one cell wide: 32..64 of 128.
  EXPECT_EQ(out[0].x1, 32);
  EXPECT_EQ(out[0].x2, 64);
  EXPECT_EQ(out[0].y1, 32);
  // Seven separate cells: the five best stay.
  std::vector<std::pair<int, float>> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({i * 2, float(i)});
  auto m7 = grid_model(seven);
  ASSERT_EQ(DecodeBoxes(m7, 0.4f, 0.5f, 5, 128, 128, out), 5);
  float lowest = 1;
  for (auto& b : out) lowest = std::min(lowest, b.score);
  EXPECT_GT(lowest, 1.0f / (1.0f + std::exp(-2.0f)) - 1e-6f);
  // Boxes past the frame are clamped inside it.
  auto edge = grid_model({{15, 3.0f}});
  edge.outputs[0].data[size_t(2 * 16 + 15)] = 1.0f;  // wider than a cell
  ASSERT_EQ(DecodeBoxes(edge, 0.4f, 0.5f, 5, 128, 128, out), 1);
  EXPECT_EQ(out[0].x2, 127);
  EXPECT_EQ(out[0].y2, 127);
}

TEST(HumanState, OneDetectionHoldsForTwentyOneEmptyCycles) {
  SetHumanFliterResult(1);
  EXPECT_EQ(GetHumanFliterResult(), 1);
  for (int i = 1; i <= 20; ++i) {
    SetHumanFliterResult(0);
    ASSERT_EQ(GetHumanFliterResult(), 1) << i;
  }
  SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 0);
}

TEST(HumanDetector, UnusableHandlesAndMemoryAreRefused) {
  NETWORK_HANDLE_S* h = nullptr;
  EXPECT_EQ(GetBBox(h, 100, 100), -1);
  EXPECT_EQ(Forward_Network(h, nullptr, 32, 32, 3), -1);
  EXPECT_EQ(Check_Memory(1, 1.0f), 1);
  EXPECT_EQ(Check_Memory(0xFFFFFFFFu, 1e6f), 0);
}

// A tiny ONNX detector made by the test: one 32x32 stride-32 convolution into 6 channels (one
// class, one anchor) whose bias makes every cell's objectness high.
TEST(HumanDetector, TinyOnnxModelRunsFromPixelsToBoxes) {
  char dir[] = "/tmp/media_onnx_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string model = std::string(dir) + "/tiny.onnx";
  std::string script =
      "import onnx, numpy as np\n"
      "from onnx import helper, TensorProto, numpy_helper\n"
      "w = numpy_helper.from_array(np.zeros((6,3,32,32), np.float32), 'w')\n"
      "b = numpy_helper.from_array(np.array([0,0,0,0,5,0], np.float32), 'b')\n"
      "node = helper.make_node('Conv', ['data','w','b'], ['out'], kernel_shape=[32,32], "
      "strides=[32,32])\n"
      "g = helper.make_graph([node], 'tiny', [helper.make_tensor_value_info('data', "
      "TensorProto.FLOAT, [1,3,64,64])],\n"
      "  [helper.make_tensor_value_info('out', TensorProto.FLOAT, [1,6,2,2])], [w, b])\n"
      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 11)])\n"
      "m.ir_version = 7\n"
      "onnx.save(m, '" +
      model + "')\n";
  std::string py = std::string(dir) + "/make.py";
  FILE* f = fopen(py.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  if (mt::run("/usr/bin/python3 " + py + " 2>&1") != 0)
    GTEST_SKIP() << "python3-onnx not installed";
  const float anchors[2] = {1.0f, 1.0f};
  NETWORK_MODEL_DESC_S desc{};
  desc.model_path = model.c_str();
  desc.kind = 2;
  desc.num_outputs = 1;
  desc.output_names[0] = "out";
  desc.anchors_per_output[0] = 1;
  desc.anchors = anchors;
  desc.num_anchors = 1;
  desc.num_classes = 1;
  desc.norm[0] = desc.norm[1] = desc.norm[2] = 1.0f / 255;
  desc.align_shift = 5;
  desc.memory_need = 1024;
  NETWORK_CONFIG_S cfg{64, 64, 0.4f, 0.5f, 1, 5, 0};
  NETWORK_HANDLE_S* h = nullptr;
  ASSERT_EQ(Init_Network_Ext(&h, &cfg, &desc, 0), 0);
  EXPECT_EQ(Get_Model_Type(h), 1);
  EXPECT_EQ(Get_Input_Align(h), 32);
  std::vector<uint8_t> rgb(50 * 60 * 3, 90);
  ASSERT_EQ(Forward_Network(h, rgb.data(), 50, 60, 3), 0);
  int n = GetBBox(h, 50, 60);
  EXPECT_EQ(n, 4);  // one box per cell of the 2x2 grid
  for (int i = 0; i < n; ++i) {
    EXPECT_GE(h->boxes[i].x1, 0);
    EXPECT_LE(h->boxes[i].x2, 59);
    EXPECT_LE(h->boxes[i].y2, 49);
  }
  EXPECT_EQ(Forward_Network_Stride(h, rgb.data(), 50, 60, 3, 10), -1);  // stride below width
  EXPECT_EQ(Forward_Network(h, rgb.data(), 50, 60, 2), -1);
  Release_Network(&h);
  EXPECT_EQ(h, nullptr);
  mt::run(std::string("rm -rf ") + dir);
}

// Boxes of a box-list engine come back in the caller's frame, scored, suppressed and limited.
TEST(HumanBoxes, BoxListsAreScaledFilteredAndSuppressed) {
  DETECTOR_MODEL_S m;
  m.kind = kModelKindBoxList;
  m.target_w = 200;
  m.target_h = 100;
  DETECTOR_TENSOR_S t;
  t.c = 1;
  t.h = 4;
  t.w = kBoxListColumns;
  t.data = {10,  10, 49,  89,  0.9f,   // kept, scaled by (0.5, 2)
            12,  10, 51,  89,  0.8f,   // overlaps the first: suppressed
            100, 0,  139, 79,  0.3f,   // under the score threshold
            180, 50, 260, 120, 0.7f};  // reaches past the frame: clamped
  m.outputs.assign(1, t);
  std::vector<BBOX_S> out;
  ASSERT_EQ(DecodeBoxList(m, 0.4f, 0.5f, 5, 200, 100, out), 2);
  EXPECT_EQ(out[0].x1, 5);
  EXPECT_EQ(out[0].y1, 20);
  EXPECT_EQ(out[0].x2, 25);
  EXPECT_EQ(out[0].y2, 178);
  EXPECT_EQ(out[1].x2, 99);
  EXPECT_EQ(out[1].y2, 199);
  EXPECT_EQ(DecodeBoxList(m, 0.4f, 0.5f, 1, 200, 100, out), 1);
  m.outputs[0].w = 6;  // not a box list
  EXPECT_EQ(DecodeBoxList(m, 0.4f, 0.5f, 5, 200, 100, out), -1);
}

// A 480x288 analysis frame (NV12).
struct Nv12 {
  static constexpr int kW = 480, kH = 288;
  std::vector<uint8_t> px = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2, 128);
  MI_SYS_BufInfo_t info{};
  Nv12() {
    info.u16Width = kW;
    info.u16Height = kH;
    info.pVirAddr[0] = px.data();
    info.pVirAddr[1] = px.data() + size_t(kW) * kH;
    info.u32Stride[0] = info.u32Stride[1] = kW;
  }
  Nv12(const Nv12&) = delete;  // info points into px
  Nv12& operator=(const Nv12&) = delete;
};

const char* kFootage = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The built-in detector of this host (OpenCV's HOG people detector) behind the wrapper, run the
// way the motion thread runs it: on the changed region of two analysis frames.
class HumanFootage : public mt::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_EQ(HumanDetectInit(), 0);
    ASSERT_NE(HumanDetectHandle(), nullptr);
  }
  void TearDown() override {
    HumanDetectDeInit();
    MediaTest::TearDown();
  }
  // Frames of the footage as the analysis scaler gives them.
  std::vector<Nv12> footage(double from_s, int count) {
    std::string file = root_ + "/footage.nv12", out;
    EXPECT_EQ(mt::run("ffmpeg -v error -y -ss " + std::to_string(from_s) + " -i " + kFootage +
                          " -frames:v " + std::to_string(count) +
                          " -vf scale=480:288 -pix_fmt nv12 -f rawvideo " + file,
                      &out),
              0)
        << out;
    std::vector<Nv12> frames(static_cast<size_t>(count));
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return {};
    for (auto& fr : frames) EXPECT_EQ(fread(fr.px.data(), 1, fr.px.size(), f), fr.px.size());
    fclose(f);
    return frames;
  }
};

TEST_F(HumanFootage, WalkingPeopleAreFoundAndAnEmptySceneGivesNothing) {
  if (access(kFootage, R_OK) != 0) GTEST_SKIP() << "opencv-doc is not installed";
  EXPECT_EQ(Get_Model_Type(HumanDetectHandle()), 1);
  // Pairs 0.3 s apart over several seconds of people walking past.
  std::vector<Nv12> f = footage(10.0, 40);
  ASSERT_EQ(f.size(), 40u);
  int found = 0, pairs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i + 3 < f.size(); i += 4, ++pairs) {
    int n = HumanDetectProc(&f[i].info, &f[i + 3].info);
    ASSERT_GE(n, 0);
    found += n > 0;
    for (int k = 0; k < n; ++k) {  // upright boxes inside the frame
      const BBOX_S& b = HumanDetectHandle()->boxes[k];
      EXPECT_GT(b.y2 - b.y1, b.x2 - b.x1) << i;
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("people found in %d of %d pairs, %.0f ms a run\n", found, pairs, ms / pairs);
  EXPECT_GE(found * 10, pairs * 7) << found << " of " << pairs;

  // Still frames of the footage, and a wall where only a square changes: no person.
  EXPECT_EQ(HumanDetectProc(&f[0].info, &f[0].info), 0);
  Nv12 wall, square;
  std::memset(wall.px.data(), 110, size_t(Nv12::kW) * Nv12::kH);
  std::memcpy(square.px.data(), wall.px.data(), wall.px.size());
  for (int y = 100; y < 164; ++y) std::memset(&square.px[size_t(y) * Nv12::kW + 200], 230, 64);
  EXPECT_EQ(HumanDetectProc(&wall.info, &square.info), 0);
}

}  // namespace
