// The host's person detector where the built-in models' engine is missing: OpenCV's HOG people
// detector (a trained linear SVM over HOG features, 64x128 window). It hands back every window
// it accepts, ungrouped; the wrapper scores, suppresses and limits them like any detector's boxes.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <cmath>

#include "media/human/detector_model.h"

namespace {

constexpr double kHitThreshold = 0.0;  // SVM margin a window needs
constexpr double kScaleStep = 1.05;
// People of the door scene are smaller than the 64x128 window in the analysis picture: the region
// is enlarged by this much, never more, so that a small changed region (the clock's digits) is no
// magnified blob but simply too small to hold a person.
constexpr double kUpscale = 1.5;

class HogEngine : public DetectorEngine {
 public:
  bool load(const NETWORK_MODEL_DESC_S&) override {
    try {
      hog_.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    } catch (const cv::Exception&) {
      return false;
    }
    return true;
  }

  // The input planes (mean 0, norm 1) are the pixels themselves; HOG works on their gray levels.
  bool forward(const std::vector<float>& input, int channels, int h, int w, int,
               std::vector<DETECTOR_TENSOR_S>& outputs) override {
    if (channels < 1 || h <= 0 || w <= 0 || input.size() < size_t(channels) * h * w) return false;
    cv::Mat gray(h, w, CV_8UC1);
    const size_t plane = size_t(h) * w;
    for (int y = 0; y < h; ++y) {
      uint8_t* row = gray.ptr<uint8_t>(y);
      for (int x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        float v = channels == 3 ? 0.299f * input[i] + 0.587f * input[plane + i] +
                                      0.114f * input[2 * plane + i]
                                : input[i];
        row[x] = cv::saturate_cast<uint8_t>(v);
      }
    }
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    try {
      cv::Mat big;
      cv::resize(gray, big, cv::Size(), kUpscale, kUpscale, cv::INTER_LINEAR);
      if (big.cols >= hog_.winSize.width && big.rows >= hog_.winSize.height)
        hog_.detectMultiScale(big, found, weights, kHitThreshold, cv::Size(8, 8), cv::Size(0, 0),
                              kScaleStep, 0.0, false);
    } catch (const cv::Exception&) {
      return false;  // a failed run yields no boxes; nothing escapes the wrapper
    }
    // One row per window: x1, y1, x2, y2 (inclusive, in the input), score.
    DETECTOR_TENSOR_S t;
    t.c = 1;
    t.h = int(found.size());
    t.w = 5;
    t.data.reserve(found.size() * 5);
    for (size_t i = 0; i < found.size(); ++i) {
      const cv::Rect2d r(found[i].x / kUpscale, found[i].y / kUpscale, found[i].width / kUpscale,
                         found[i].height / kUpscale);
      double wgt = i < weights.size() ? weights[i] : 0.0;
      t.data.insert(t.data.end(), {float(r.x), float(r.y), float(r.x + r.width - 1),
                                   float(r.y + r.height - 1), float(1.0 / (1.0 + std::exp(-wgt)))});
    }
    outputs.assign(1, std::move(t));
    return true;
  }

 private:
  cv::HOGDescriptor hog_;
};

}  // namespace

std::unique_ptr<DetectorEngine> MakeHogEngine() {
  return std::make_unique<HogEngine>();
}
