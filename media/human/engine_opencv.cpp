// The ONNX engine over OpenCV's DNN module (file models); ncnn is built only where its library is
// found.
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "media/human/detector_model.h"

namespace {

class OpenCvEngine : public DetectorEngine {
 public:
  // Loads only from a file: a missing path, an OpenCV exception or an empty network all come back
  // as false.
  bool load(const NETWORK_MODEL_DESC_S& desc) override {
    if (!desc.model_path) return false;
    try {
      net_ = cv::dnn::readNetFromONNX(desc.model_path);
    } catch (const cv::Exception&) {
      return false;
    }
    if (net_.empty()) return false;
    // Reads at most four entries and skips null ones; forward asks for its tensors in the order
    // collected here.
    for (int i = 0; i < desc.num_outputs && i < 4; ++i)
      if (desc.output_names[i]) names_.emplace_back(desc.output_names[i]);
    // A description without names falls back to the layers nothing else consumes, so forward has
    // outputs to ask for.
    if (names_.empty()) names_ = net_.getUnconnectedOutLayersNames();
    return true;
  }

  bool forward(const std::vector<float>& input, int channels, int h, int w, int threads,
               std::vector<DETECTOR_TENSOR_S>& outputs) override {
    try {
      // OpenCV keeps this setting for the whole process, not per network; zero or less leaves it
      // alone.
      if (threads > 0) cv::setNumThreads(threads);
      int dims[4] = {1, channels, h, w};
      // The Mat is only a header over the caller's floats: input must hold channels x h x w values
      // and outlive the run.
      cv::Mat blob(4, dims, CV_32F, const_cast<float*>(input.data()));
      net_.setInput(blob);
      std::vector<cv::Mat> outs;
      net_.forward(outs, names_);
      outputs.clear();
      for (auto& o : outs) {
        if (o.dims != 4 || o.size[0] != 1) return false;
        DETECTOR_TENSOR_S t;
        t.c = o.size[1];
        t.h = o.size[2];
        t.w = o.size[3];
        // The flat copy below needs gap-free memory, so a non-continuous blob is cloned into a
        // packed one first.
        cv::Mat cont = o.isContinuous() ? o : o.clone();
        const float* p = cont.ptr<float>();
        t.data.assign(p, p + size_t(t.c) * t.h * t.w);
        outputs.push_back(std::move(t));
      }
      return true;
    } catch (const cv::Exception&) {
      return false;  // a failed run yields no boxes; nothing escapes the wrapper
    }
  }

 private:
  cv::dnn::Net net_;
  std::vector<std::string> names_;
};

}  // namespace

std::unique_ptr<DetectorEngine> MakeOpenCvEngine() {
  return std::make_unique<OpenCvEngine>();
}

#ifndef GW_HAVE_NCNN
std::unique_ptr<DetectorEngine> MakeNcnnEngine() {
  return nullptr;
}
#endif
