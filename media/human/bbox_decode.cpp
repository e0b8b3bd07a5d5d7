// Box decoding of grid detectors: candidates by objectness, class scores, suppression, best boxes,
// clamping.
#include <algorithm>
#include <cmath>

#include "media/human/detector_model.h"

namespace {
float logistic(float v) {
  return 1.0f / (1.0f + std::exp(-v));
}

// Shared area over combined area. Boxes (0,0,10,10) and (5,0,15,10) share 5 x 10 = 50 out of 100 +
// 100 - 50 = 150, which gives 0.33.
float iou(const BBOX_S& a, const BBOX_S& b) {
  float iw = float(std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  float ih = float(std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  // Each extent is tested by its sign, since two negative ones would multiply into a positive
  // overlap for boxes that lie apart.
  float inter = (iw < 0 || ih < 0) ? 0.0f : iw * ih;
  float area_a = float(a.x2 - a.x1) * float(a.y2 - a.y1),
        area_b = float(b.x2 - b.x1) * float(b.y2 - b.y1);
  float uni = area_a + area_b - inter;
  return uni > 0 ? inter / uni : 0.0f;
}
// Suppression, the best max_det by score, and clamping to the frame: the last steps of every
// decoder.
int FinishBoxes(std::vector<BBOX_S>& out, float nms_thr, int max_det, int height, int width);
}  // namespace

// Each box is judged against the whole input list, dropped boxes included: if A suppresses B and B
// suppresses C, C goes too, even where A and C do not touch. It takes a strictly higher score in
// the same class to drop a box, so equal scores leave both in place.
void SuppressBoxes(std::vector<BBOX_S>& boxes, float thr) {
  std::vector<BBOX_S> kept;
  for (size_t i = 0; i < boxes.size(); ++i) {
    bool drop = false;
    for (size_t j = 0; j < boxes.size() && !drop; ++j)
      drop = j != i && boxes[j].class_idx == boxes[i].class_idx &&
             boxes[j].score > boxes[i].score && iou(boxes[i], boxes[j]) > thr;
    if (!drop) kept.push_back(boxes[i]);
  }
  boxes.swap(kept);
}

// Each anchor owns 5 + K consecutive channels: four box values, the objectness, then the class
// scores. With K = 2 the stride is 7, so anchor 1 starts at channel 7 and has its objectness in
// channel 11. Returns the box count, or -1 when tensors and anchors do not fit together; out may
// then hold a partial list.
int DecodeBoxes(const DETECTOR_MODEL_S& m, float T, float nms_thr, int max_det, int height,
                int width, std::vector<BBOX_S>& out) {
  out.clear();
  const int K = m.num_classes;
  const int stride = 5 + K;
  // -L is the raw objectness whose logistic equals T. T = 0.8 gives L = ln 0.25 = -1.39, so the
  // cut lies at 1.39; the 1e-16 keeps T = 0 from dividing by zero.
  const double L = std::log((1.0 - T) / (T + 1e-16));
  size_t next_anchor = 0;
  std::vector<float> cls(size_t(std::max(K, 1)));
  for (int b = 0; b < m.num_outputs && b < int(m.outputs.size()); ++b) {
    const DETECTOR_TENSOR_S& t = m.outputs[size_t(b)];
    int A = b < int(m.anchors_per_output.size()) ? m.anchors_per_output[size_t(b)] : 0;
    if (t.c < A * stride) return -1;  // the tensor is too small for its anchors
    for (int a = 0; a < A; ++a) {
      float aw, ah;
      // Kind 3 looks its anchors up by index and scales them from network input pixels; otherwise
      // they are consumed in sequence across all outputs and scaled from grid cells.
      if (m.kind == 3) {
        if (size_t(b) >= m.anchor_index.size() || size_t(a) >= m.anchor_index[size_t(b)].size())
          return -1;
        size_t ai = m.anchor_index[size_t(b)][size_t(a)];
        if (2 * ai + 1 >= m.anchors.size() || m.target_w <= 0 || m.target_h <= 0) return -1;
        aw = m.anchors[2 * ai] / float(m.target_w);
        ah = m.anchors[2 * ai + 1] / float(m.target_h);
      } else {
        if (2 * next_anchor + 1 >= m.anchors.size()) return -1;
        aw = m.anchors[2 * next_anchor] / float(t.w);
        ah = m.anchors[2 * next_anchor + 1] / float(t.h);
        ++next_anchor;
      }
      int base = a * stride;
      for (int r = 0; r < t.h; ++r) {
        for (int c = 0; c < t.w; ++c) {
          float o = t.at(base + 4, r, c);
          // The class probability is at most 1 and cannot lift the score above the objectness, so
          // this cheap test loses no box that would pass below.
          if (double(o) < -L) continue;
          float p = logistic(o);
          int best = 0;
          float prob = 1.0f;
          if (K >= 2) {
            float sum = 0;
            for (int k = 0; k < K; ++k) {
              float s = t.at(base + 5 + k, r, c);
              cls[size_t(k)] = m.kind == 3 ? logistic(s) : std::exp(s);
              sum += cls[size_t(k)];
            }
            // Dividing the exponentials by their sum completes a softmax; kind 3 keeps independent
            // logistic scores.
            if (m.kind == 2 && sum > 0)
              for (auto& v : cls) v /= sum;
            for (int k = 1; k < K; ++k)
              if (cls[size_t(k)] > cls[size_t(best)]) best = k;
            prob = cls[size_t(best)];
          }
          float score = prob * p;
          if (score < T) continue;
          float cx = (float(c) + logistic(t.at(base + 0, r, c))) / float(t.w);
          float cy = (float(r) + logistic(t.at(base + 1, r, c))) / float(t.h);
          float bw = std::exp(t.at(base + 2, r, c)) * aw, bh = std::exp(t.at(base + 3, r, c)) * ah;
          // Clamped before the cast because exp can yield sizes far outside int16_t, where the
          // conversion is undefined.
          auto cvt = [](float v) { return int16_t(std::clamp(v, -32768.0f, 32767.0f)); };
          BBOX_S box{};
          // With width 640, cx 0.5 and bw 0.25, the edges become 240 and 400.
          box.x1 = cvt(float(width) * (cx - bw / 2) + 0.5f);
          box.x2 = cvt(float(width) * (cx + bw / 2) + 0.5f);
          box.y1 = cvt(float(height) * (cy - bh / 2) + 0.5f);
          box.y2 = cvt(float(height) * (cy + bh / 2) + 0.5f);
          box.class_idx = int16_t(best);
          box.score = score;
          out.push_back(box);
        }
      }
    }
  }
  return FinishBoxes(out, nms_thr, max_det, height, width);
}

// Rows hold x1, y1, x2, y2 and score in network input pixels. With width 1280 and target_w 640, an
// x of 100 becomes 200. class_idx stays 0.
int DecodeBoxList(const DETECTOR_MODEL_S& m, float score_thr, float nms_thr, int max_det,
                  int height, int width, std::vector<BBOX_S>& out) {
  out.clear();
  if (m.outputs.empty() || m.outputs[0].w != kBoxListColumns || m.target_w <= 0 ||
      m.target_h <= 0 || m.outputs[0].data.size() < size_t(m.outputs[0].h) * kBoxListColumns)
    return -1;
  const DETECTOR_TENSOR_S& t = m.outputs[0];
  const float sx = float(width) / float(m.target_w), sy = float(height) / float(m.target_h);
  auto cvt = [](float v) { return int16_t(std::clamp(v, -32768.0f, 32767.0f)); };
  for (int r = 0; r < t.h; ++r) {
    const float* row = &t.data[size_t(r) * kBoxListColumns];
    if (row[4] < score_thr) continue;
    BBOX_S box{};
    box.x1 = cvt(row[0] * sx + 0.5f);
    box.y1 = cvt(row[1] * sy + 0.5f);
    box.x2 = cvt(row[2] * sx + 0.5f);
    box.y2 = cvt(row[3] * sy + 0.5f);
    box.score = row[4];
    out.push_back(box);
  }
  return FinishBoxes(out, nms_thr, max_det, height, width);
}

namespace {
int FinishBoxes(std::vector<BBOX_S>& out, float nms_thr, int max_det, int height, int width) {
  SuppressBoxes(out, nms_thr);
  // Sorting happens only when boxes must be cut; otherwise they keep their decoding order.
  if (max_det > 0 && int(out.size()) > max_det) {
    std::stable_sort(out.begin(), out.end(),
                     [](const BBOX_S& x, const BBOX_S& y) { return x.score > y.score; });
    out.resize(size_t(max_det));
  }
  // Corners are inclusive, so a 640-wide frame ends at x2 = 639. Clamping comes last, which means
  // suppression compared the unclipped boxes.
  for (auto& b : out) {
    if (b.x1 < 0) b.x1 = 0;
    if (b.y1 < 0) b.y1 = 0;
    if (b.x2 >= width) b.x2 = int16_t(width - 1);
    if (b.y2 >= height) b.y2 = int16_t(height - 1);
  }
  return int(out.size());
}
}  // namespace
