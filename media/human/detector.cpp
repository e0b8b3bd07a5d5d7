// The detector wrapper's API: handles, the network run with its size and memory checks, box
// decoding.
#include "media/human/detector.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "media/human/detector_model.h"

namespace {

const char* kModelNames[2] = {"human_s_v1", "human_m_v1"};
// Guards g_meminfo, which can be replaced while another thread checks memory.
std::mutex g_meminfo_mu;
std::string g_meminfo = "/proc/meminfo";

bool need_handle(NETWORK_HANDLE_S* h) {
  if (h && h->model) return true;
  std::printf("Error: Please use Init_Network() first.\n");
  return false;
}

// Also serves half-built handles, as the fields start out null and deleting null does nothing. The
// config belongs to the caller and is left alone.
void free_handle(NETWORK_HANDLE_S* h) {
  if (!h) return;
  delete h->model;
  delete[] h->boxes;
  delete[] h->probs;
  delete[] h->features;
  delete h;
}

// Copies the numeric settings and anchor tables into the model. On false the model may be partly
// filled, so the caller has to discard it.
bool apply_desc(DETECTOR_MODEL_S& m, const NETWORK_MODEL_DESC_S& d) {
  // The description's per-output arrays have four entries, which bounds num_outputs.
  if (d.num_outputs < 0 || d.num_outputs > 4 || d.num_classes < 0 || d.num_anchors < 0)
    return false;
  m.kind = d.kind;
  m.num_outputs = d.num_outputs;
  m.gray = d.gray != 0;
  for (int i = 0; i < 3; ++i) {
    m.mean[i] = d.mean[i];
    m.norm[i] = d.norm[i];
  }
  // A shift outside 1 to 9 falls back to 5, an alignment of 32 pixels.
  m.align_shift = d.align_shift > 0 && d.align_shift < 10 ? d.align_shift : 5;
  m.min_area = d.min_area;
  m.max_area = d.max_area;
  m.memory_need = d.memory_need;
  m.anchors_per_output.assign(d.anchors_per_output, d.anchors_per_output + d.num_outputs);
  if (d.anchors) m.anchors.assign(d.anchors, d.anchors + 2 * d.num_anchors);
  m.anchor_index.clear();
  if (d.kind == 3) {
    for (int b = 0; b < d.num_outputs; ++b) {
      // Kind 3 cannot find its anchors without an index table for each output.
      if (!d.anchor_index[b]) return false;
      m.anchor_index.emplace_back(d.anchor_index[b], d.anchor_index[b] + d.anchors_per_output[b]);
    }
  }
  m.num_classes = d.num_classes;
  return true;
}

}  // namespace

// Describes an engine that returns finished boxes, so no anchors are set. Mean 0 and norm 1 pass
// pixel values on unscaled, and memory_need 0 makes the memory checks ask for nothing.
NETWORK_MODEL_DESC_S HogModelDesc(void) {
  NETWORK_MODEL_DESC_S d{};
  d.kind = kModelKindBoxList;
  d.num_outputs = 1;
  d.num_classes = 1;
  d.norm[0] = d.norm[1] = d.norm[2] = 1.0f;
  d.align_shift = 5;
  d.max_area = 480 * 288;  // bounds the engine's work; smaller regions stay as they are
  return d;
}

// Tests point the free-memory check at a file of their own.
void DetectorSetMeminfoPath(const char* path) {
  std::lock_guard lock(g_meminfo_mu);
  g_meminfo = path ? path : "/proc/meminfo";
}

// Returns 1 when bytes * factor fits into the available memory, and also when the file cannot be
// opened, so an unknown amount does not block the model. A file without a MemAvailable line counts
// as 0 KB and fails any request above zero.
int Check_Memory(uint32_t bytes, float factor) {
  double required = double(bytes) * double(factor);
  std::string path;
  {
    // The path is copied so that the lock is not held during file access.
    std::lock_guard lock(g_meminfo_mu);
    path = g_meminfo;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    std::printf("Warning: Cannot open /proc/meminfo, the amount of free memory is unknown.\n");
    return 1;
  }
  char line[64];
  unsigned long avail_kb = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, "MemAvailable:") &&
        std::sscanf(line, "MemAvailable: %lu", &avail_kb) == 1) {
      found = true;
      break;
    }
  }
  std::fclose(f);
  if (!found) avail_kb = 0;
  if (double(avail_kb) * 1024.0 >= required) return 1;
  std::printf("Error: Require %u KB + %u KB margin, but only %u KB are available.\n",
              unsigned(required / 1024), 0u, unsigned(avail_kb));
  return 0;
}

// Builds the handle in steps and writes *out only on success; each failure after allocation frees
// what exists. *out is read first for the warning, so it must be initialised by the caller. The
// config is kept by pointer: it has to outlive the handle, and later changes to its size or
// thresholds take effect on the next call.
int Init_Network_Ext(NETWORK_HANDLE_S** out, NETWORK_CONFIG_S* config,
                     const NETWORK_MODEL_DESC_S* desc, int builtin) {
  if (!out || !config) return -1;
  if (*out) std::printf("Warning: The handle is not NULL, it may be already initialized before.\n");
  auto* h = new (std::nothrow) NETWORK_HANDLE_S{};
  if (!h) return -1;
  h->config = config;
  h->model = new (std::nothrow) DETECTOR_MODEL_S;
  if (!h->model) {
    free_handle(h);
    return -1;
  }
  // The buffer is sized once, here. max_detection must not be raised afterwards, because GetBBox
  // fills up to the config's current value.
  if (config->max_detection > 0)
    h->boxes = new (std::nothrow) BBOX_S[size_t(config->max_detection)]();
  DETECTOR_MODEL_S& m = *h->model;
  bool ok = false;
  if (builtin) {
    if (config->network_index < 0 || config->network_index > 1) {
      std::printf("Error: wrong network_index, keep using previous network.\n");
    } else {
      // The built-in models run on ncnn; where this build lacks it, the HOG people detector
      // stands in for both.
      m.engine = MakeNcnnEngine();
      m.builtin = true;
      m.builtin_index = config->network_index;
      // This description lives only to the end of the block, so desc must not be used after it
      // once it points here.
      const NETWORK_MODEL_DESC_S hog = HogModelDesc();
      if (!m.engine) {
        m.engine = MakeHogEngine();
        desc = &hog;
      }
      // The order matters: apply_desc supplies the memory_need that the check reads, and the
      // engine loads only after the check has passed.
      ok = m.engine && desc && apply_desc(m, *desc) && Check_Memory(m.memory_need, 1.0f) &&
           m.engine->load(*desc);
    }
  } else if (desc && apply_desc(m, *desc)) {
    if (!Check_Memory(m.memory_need, 1.0f)) {
      std::printf("Error: Memory is not enough to activate model.\n");
    } else {
      m.engine = MakeOpenCvEngine();
      ok = m.engine && m.engine->load(*desc);
    }
  }
  if (!ok) {
    std::printf("Error: Failed to activate model.\n");
    free_handle(h);
    return -1;
  }
  // One blank tensor per output lets the result functions tell that no run has taken place yet.
  m.outputs.assign(size_t(m.num_outputs), DETECTOR_TENSOR_S{});
  std::printf("Network handle (%p) is successfully created.\n", static_cast<void*>(h));
  *out = h;
  return 0;
}

int Init_Network(NETWORK_HANDLE_S** out, NETWORK_CONFIG_S* config) {
  return Init_Network_Ext(out, config, nullptr, 1);
}

// Clears the caller's pointer too, so a second release reports an error instead of freeing twice.
void Release_Network(NETWORK_HANDLE_S** h) {
  if (!h || !*h) {
    std::printf("Error: Cannot release NULL handle.\n");
    return;
  }
  void* p = *h;
  free_handle(*h);
  *h = nullptr;
  std::printf("Network handle (%p) is successfully released.\n", p);
}

// For tightly packed rows, where the stride equals the width.
int Forward_Network(NETWORK_HANDLE_S* h, const uint8_t* px, int height, int width, int channels) {
  return Forward_Network_Stride(h, px, height, width, channels, width);
}

// Prepares the picture, runs the engine and leaves raw results in the model's outputs for GetBBox,
// Get_Prob or Get_Feature. The stride counts pixels, not bytes: 672 with three channels makes rows
// of 2016 bytes. Returns 0, or -1 on any failure.
int Forward_Network_Stride(NETWORK_HANDLE_S* h, const uint8_t* px, int height, int width,
                           int channels, int stride) {
  if (!need_handle(h)) return -1;
  if (stride < width) {
    std::printf("Error: stride CANNOT be less than width.\n");
    return -1;
  }
  if (channels != 1 && channels != 3) {
    std::printf("Error: Only support input color = 1 (Gray) or 3 (RGB/BGR).\n");
    return -1;
  }
  if (!px || width <= 0 || height <= 0 || width > 4096 || height > 4096) return -1;
  DETECTOR_MODEL_S& m = *h->model;
  // Old results go first, so a run that fails further down cannot leave the previous picture's
  // output behind.
  for (auto& o : m.outputs) o = DETECTOR_TENSOR_S{};
  // Target size from the configured input and the model's area limits, aligned.
  int wc = h->config->width, hc = h->config->height;
  if (wc <= 0 || hc <= 0) return -1;
  // Both sides get the same factor, hence the square root. A 640x384 input holds 245760 pixels;
  // under a limit of 138240 the ratio is 0.5625, s is 0.75 and the target becomes 480x288.
  double area = double(wc) * hc, s = 1.0;
  if (m.min_area > 0 && area < m.min_area)
    s = std::sqrt(m.min_area / area);
  else if (m.max_area > 0 && area > m.max_area)
    s = std::sqrt(m.max_area / area);
  int align = 1 << m.align_shift;
  int tw = int(s * wc), th = int(s * hc);
  // When shrinking, sides round down so that the area stays within max_area, and the rounding up
  // below then changes nothing. Otherwise sides round up: 500 becomes 512 at an alignment of 32. A
  // side shrunk below one step ends at 0 and is refused.
  if (s < 1.0) {
    tw = tw / align * align;
    th = th / align * align;
  }
  tw = (tw + align - 1) / align * align;
  th = (th + align - 1) / align * align;
  if (tw <= 0 || th <= 0) return -1;
  m.target_w = tw;
  m.target_h = th;
  // memory_need is per 16384 input pixels, so a 640x384 target asks for 15 times that amount.
  if (!Check_Memory(m.memory_need, float(tw) * float(th) / 16384.0f)) {
    std::printf("Error: Memory is not enough to inference %dx%d image by current model.\n", tw, th);
    return -1;
  }
  // Wraps the caller's pixels without copying. The const_cast holds only as long as nothing below
  // writes to src, or to conv, which may share its data.
  cv::Mat src(height, width, channels == 3 ? CV_8UC3 : CV_8UC1, const_cast<uint8_t*>(px),
              size_t(stride) * channels);
  cv::Mat conv;
  if (channels == 3 && m.gray)
    cv::cvtColor(src, conv, cv::COLOR_RGB2GRAY);
  else if (channels == 1 && !m.gray)
    cv::cvtColor(src, conv, cv::COLOR_GRAY2RGB);
  else
    conv = src;
  cv::Mat resized;
  // Stretches to the target without keeping the aspect ratio. Box decoding scales x and y
  // separately, which undoes the stretch.
  cv::resize(conv, resized, cv::Size(tw, th));
  if (resized.empty()) {
    std::printf("Error: Target size is too large for current memory space.\n");
    return -1;
  }
  int ch = resized.channels();
  // The engine takes whole channel planes one after another, while the image interleaves them. For
  // a 4x2 target, channel 1 at y = 1, x = 3 lands at (1 * 2 + 1) * 4 + 3 = 15.
  std::vector<float> input(size_t(ch) * tw * th);
  for (int y = 0; y < th; ++y) {
    const uint8_t* row = resized.ptr<uint8_t>(y);
    for (int x = 0; x < tw; ++x)
      for (int c = 0; c < ch; ++c)
        input[(size_t(c) * th + y) * tw + x] = (float(row[x * ch + c]) - m.mean[c]) * m.norm[c];
  }
  if (!m.engine || !m.engine->forward(input, ch, th, tw, h->config->num_threads, m.outputs)) {
    std::printf("Error: Failed to do Foward_Network(), something wrong in the library.\n");
    // A failed engine may have filled some tensors already, so they are cleared again.
    for (auto& o : m.outputs) o = DETECTOR_TENSOR_S{};
    return -1;
  }
  return 0;
}

// Turns the last run's outputs into boxes scaled to a frame of the given height and width. A
// missing handle gives -1; other problems give 0, the same as finding nothing. num_boxes changes
// only when decoding succeeds, so rely on the return value.
int GetBBox(NETWORK_HANDLE_S* h, int height, int width) {
  if (!need_handle(h)) return -1;
  DETECTOR_MODEL_S& m = *h->model;
  if (m.kind == 0) {
    std::printf("Error: It's a classification model. Please use Get_Prob().\n");
    return 0;
  }
  if (m.kind == kModelKindBoxList) {
    if (m.outputs.empty() || m.outputs[0].w != kBoxListColumns) {
      std::printf("Error: Please use Forward_Network() first.\n");
      return 0;
    }
    if (!h->boxes || h->config->max_detection < 1) return 0;
    std::vector<BBOX_S> boxes;
    int n = DecodeBoxList(m, h->config->score_threshold, h->config->nms_threshold,
                          h->config->max_detection, height, width, boxes);
    if (n < 0) return 0;
    // The decoder has already cut the list to max_detection, so n fits the buffer.
    for (int i = 0; i < n; ++i) h->boxes[i] = boxes[size_t(i)];
    h->num_boxes = n;
    return n;
  }
  if (m.kind != 2 && m.kind != 3) {
    std::printf("Error: Unknown detector.\n");
    return 0;
  }
  if (m.anchors.empty() || m.anchors_per_output.empty() || m.outputs.empty() ||
      (m.kind == 3 && m.anchor_index.size() != size_t(m.num_outputs))) {
    std::printf("Error: Cannot get detection without given related information.\n");
    return 0;
  }
  // Decoding reads every output, so a single empty one stops it.
  for (auto& o : m.outputs) {
    if (o.empty()) {
      std::printf("Error: Please use Forward_Network() first.\n");
      return 0;
    }
  }
  if (!h->boxes || h->config->max_detection < 1) {
    std::printf("No result obtained because boxes == NULL or max_detection == 0.\n");
    return 0;
  }
  std::vector<BBOX_S> boxes;
  int n = DecodeBoxes(m, h->config->score_threshold, h->config->nms_threshold,
                      h->config->max_detection, height, width, boxes);
  if (n < 0) return 0;
  for (int i = 0; i < n; ++i) h->boxes[i] = boxes[size_t(i)];
  h->num_boxes = n;
  return n;
}

// Copies the first output into a buffer the handle owns. Each successful call replaces that
// buffer, so a probs pointer saved earlier becomes invalid.
int Get_Prob(NETWORK_HANDLE_S* h) {
  if (!need_handle(h)) return -1;
  if (h->model->kind != 0) {
    std::printf("Error: Current model is not a classifier, cannot use Get_Prob().\n");
    return -1;
  }
  if (h->model->outputs.empty() || h->model->outputs[0].empty()) return -1;
  const auto& t = h->model->outputs[0];
  delete[] h->probs;
  // A failed allocation leaves probs null rather than pointing at the freed buffer.
  h->probs = new (std::nothrow) float[t.data.size()];
  if (!h->probs) return -1;
  std::memcpy(h->probs, t.data.data(), t.data.size() * sizeof(float));
  return 0;
}

// Works as Get_Prob does, but for kind 10 and the features buffer, with the same limit on saved
// pointers.
int Get_Feature(NETWORK_HANDLE_S* h) {
  if (!need_handle(h)) return -1;
  if (h->model->kind != 10) {
    std::printf("Error: Current model is not a feature extractor, cannot use Get_Feature().\n");
    return -1;
  }
  if (h->model->outputs.empty() || h->model->outputs[0].empty()) return -1;
  const auto& t = h->model->outputs[0];
  delete[] h->features;
  h->features = new (std::nothrow) float[t.data.size()];
  if (!h->features) return -1;
  std::memcpy(h->features, t.data.data(), t.data.size() * sizeof(float));
  return 0;
}

// Counts the floats in the first output as the last run left it, so ask after a forward run.
int Get_Feature_Size(NETWORK_HANDLE_S* h) {
  if (!need_handle(h)) return -1;
  if (h->model->kind != 10) {
    std::printf("Error: Only feature extractor can use Get_Feature_Size().\n");
    return -1;
  }
  return h->model->outputs.empty() ? 0 : int(h->model->outputs[0].data.size());
}

int Get_Class_Num(NETWORK_HANDLE_S* h) {
  if (!need_handle(h)) return -1;
  if (h->model->kind == 10) {
    std::printf("Error: Only classifier and detector have the number of classes.\n");
    return -1;
  }
  return h->model->num_classes;
}

// Groups the kinds into 0 classifier, 1 detector and 2 feature extractor. -1 stands for both an
// unusable handle and an unknown kind.
int Get_Model_Type(NETWORK_HANDLE_S* h) {
  if (!need_handle(h)) return -1;
  switch (h->model->kind) {
    case 0:
      return 0;
    case 2:
    case 3:
    case kModelKindBoxList:
      return 1;
    case 10:
      return 2;
    default:
      return -1;
  }
}

// Shift 5 gives 32. apply_desc keeps the shift within 1 to 9, so the answer lies between 2 and
// 512.
int Get_Input_Align(NETWORK_HANDLE_S* h) {
  if (!need_handle(h)) return -1;
  return 1 << h->model->align_shift;
}

// Limits are in network input pixels and apply from the next forward run. Zero switches a limit
// off, and equal limits are accepted.
int Set_Area_Limit(NETWORK_HANDLE_S* h, int min_area, int max_area) {
  if (!need_handle(h)) return -1;
  if (min_area < 0 || max_area < 0) {
    std::printf("Error: area must be positive or zero (no constraint).\n");
    return -1;
  }
  if (max_area > 0 && min_area > 0 && max_area < min_area) {
    std::printf(
        "Error: if max_area > 0 and min_area > 0, then it should be max_area >= min_area.\n");
    return -1;
  }
  h->model->min_area = min_area;
  h->model->max_area = max_area;
  return 0;
}

int Change_Model(NETWORK_HANDLE_S* h, int index) {
  if (!need_handle(h)) return -1;
  if (index < 0 || index > 1) {
    std::printf("Error: wrong network_index, keep using previous network.\n");
    return -1;
  }
  // Asking for the built-in model already in use succeeds without reloading it.
  if (h->model->builtin && h->model->builtin_index == index) return 0;
  auto engine = MakeNcnnEngine();
  if (!engine) {
    std::printf("Error: Failed to change model.\n");
    return -1;
  }
  std::printf("Error: Memory is not enough to changle and activate the specified model.\n");
  return -1;
}

const char* Get_Model_Name(int index) {
  return index == 0 || index == 1 ? kModelNames[index] : nullptr;
}
void Print_Version(void) {
  std::printf("#VORK_VERSION=0eca284#\n");
}
void Print_Options(void) {
  std::printf("#OPTION_AVOID_OOM=ON#\n#OPTION_MEMORY_MARGIN=0#\n#OPTION_INPUT_FORMAT=RGB#\n");
}

// Writes the outputs back to back as raw floats in the machine's byte order, with no header or
// sizes, so a reader must know the shapes.
int Dump_Output(NETWORK_HANDLE_S* h, const char* file_name) {
  if (!need_handle(h)) return -1;
  if (!file_name) {
    std::printf("Error: Cannot output to file without given filename.\n");
    return -1;
  }
  FILE* f = std::fopen(file_name, "wb");
  if (!f) return -1;
  for (auto& t : h->model->outputs) std::fwrite(t.data.data(), sizeof(float), t.data.size(), f);
  std::fclose(f);
  std::printf("Output file: %s\n", file_name);
  return 0;
}

// If either pointer is null, neither box changes.
void Swap_BBox(BBOX_S* a, BBOX_S* b) {
  if (!a || !b) return;
  BBOX_S t = *a;
  *a = *b;
  *b = t;
}
