// The detector's model state and the inference-engine interface it runs on.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "media/human/detector.h"

// One output tensor: channels x rows x columns, row-major per channel.
struct DETECTOR_TENSOR_S {
  int c = 0, h = 0, w = 0;
  std::vector<float> data;
  float at(int ch, int r, int col) const { return data[(size_t(ch) * h + r) * w + col]; }
  bool empty() const { return data.empty(); }
};

// An inference engine: loads a network and runs it on a normalised planar input.
class DetectorEngine {
 public:
  virtual ~DetectorEngine() = default;
  virtual bool load(const NETWORK_MODEL_DESC_S& desc) = 0;
  // input: channels planes of h x w floats, already normalised. Outputs in the model's order.
  virtual bool forward(const std::vector<float>& input, int channels, int h, int w, int threads,
                       std::vector<DETECTOR_TENSOR_S>& outputs) = 0;
};

// Engines built here: ncnn only where its library was found; OpenCV's DNN module for ONNX files;
// OpenCV's HOG people detector, which stands in for the built-in models where ncnn is missing.
std::unique_ptr<DetectorEngine> MakeNcnnEngine();
std::unique_ptr<DetectorEngine> MakeOpenCvEngine();
std::unique_ptr<DetectorEngine> MakeHogEngine();

// A model whose engine hands back boxes itself: one output of rows x1, y1, x2, y2, score in the
// engine's input.
constexpr int kModelKindBoxList = 4;
constexpr int kBoxListColumns = 5;
// The built-in person detector of the HOG engine: RGB pixels as they are, regions at most the size
// of the analysis picture.
NETWORK_MODEL_DESC_S HogModelDesc(void);

struct DETECTOR_MODEL_S {
  std::unique_ptr<DetectorEngine> engine;
  std::vector<DETECTOR_TENSOR_S> outputs;
  int kind = 0;
  int num_outputs = 0;
  bool builtin = false;
  bool gray = false;
  float mean[3] = {0, 0, 0};
  float norm[3] = {1, 1, 1};
  int align_shift = 5;
  int min_area = 0, max_area = 0;
  uint32_t memory_need = 0;
  int target_w = 0, target_h = 0;
  std::vector<int> anchors_per_output;
  std::vector<float> anchors;
  std::vector<std::vector<uint16_t>> anchor_index;
  int num_classes = 0;
  int builtin_index = -1;
};

// Box decoding on the model's outputs (what GetBBox does after its checks): the boxes, before the
// copy.
int DecodeBoxes(const DETECTOR_MODEL_S& m, float score_thr, float nms_thr, int max_det, int height,
                int width, std::vector<BBOX_S>& out);
// Boxes of a box-list model: scaled from the engine's input to height x width, scored, suppressed,
// the best max_det kept, clamped.
int DecodeBoxList(const DETECTOR_MODEL_S& m, float score_thr, float nms_thr, int max_det,
                  int height, int width, std::vector<BBOX_S>& out);
// The per-class suppression: drops a box when a same-class box overlaps it by more than thr with a
// higher score.
void SuppressBoxes(std::vector<BBOX_S>& boxes, float thr);
