// The detector wrapper: a neural-network object detector behind a plain function API, over an
// inference engine.
#pragma once
#include <cstdint>

typedef struct {
  int32_t height;  // network input, multiples of 32; the caller sets them before each run
  int32_t width;
  float score_threshold;
  float nms_threshold;
  int32_t num_threads;  // 0: the engine's default
  int32_t max_detection;
  int32_t network_index;  // built-in model 0 or 1
} NETWORK_CONFIG_S;

typedef struct {
  int16_t x1, y1, x2, y2;  // inclusive corners in the caller's frame
  int16_t class_idx;
  uint8_t spare[2];
  float score;
} BBOX_S;
static_assert(sizeof(BBOX_S) == 16, "box layout");

struct DETECTOR_MODEL_S;  // the model state (detector_model.h)

typedef struct {
  NETWORK_CONFIG_S* config;
  DETECTOR_MODEL_S* model;
  BBOX_S* boxes;
  float* probs;
  float* features;
  int32_t num_boxes;
} NETWORK_HANDLE_S;

// A model loaded from files (not built in): the engine's description and weights, and what decoding
// needs.
typedef struct {
  const char* param_path;  // network description (for the ONNX engine: unused)
  const char* model_path;  // weights (for the ONNX engine: the .onnx file)
  int32_t kind;            // 0 classifier, 2 or 3 detector, 10 feature extractor
  int32_t num_outputs;
  const char* output_names[4];
  int32_t anchors_per_output[4];
  const float* anchors;  // pairs (w, h)
  int32_t num_anchors;
  const uint16_t* anchor_index[4];  // kind 3: per output blob, indexes into anchors
  int32_t num_classes;
  int32_t gray;  // 1: the model takes gray input
  float mean[3];
  float norm[3];
  int32_t align_shift;  // 5: inputs are multiples of 32
  int32_t min_area, max_area;
  uint32_t memory_need;  // bytes per 16384 input pixels
} NETWORK_MODEL_DESC_S;

int Init_Network(NETWORK_HANDLE_S** handle, NETWORK_CONFIG_S* config);
int Init_Network_Ext(NETWORK_HANDLE_S** handle, NETWORK_CONFIG_S* config,
                     const NETWORK_MODEL_DESC_S* desc, int builtin);
int Forward_Network(NETWORK_HANDLE_S* handle, const uint8_t* pixels, int height, int width,
                    int channels);
int Forward_Network_Stride(NETWORK_HANDLE_S* handle, const uint8_t* pixels, int height, int width,
                           int channels, int stride);
int GetBBox(NETWORK_HANDLE_S* handle, int height, int width);
void Release_Network(NETWORK_HANDLE_S** handle);
int Get_Prob(NETWORK_HANDLE_S* handle);
int Get_Feature(NETWORK_HANDLE_S* handle);
int Get_Feature_Size(NETWORK_HANDLE_S* handle);
int Get_Class_Num(NETWORK_HANDLE_S* handle);
int Get_Model_Type(NETWORK_HANDLE_S* handle);
int Get_Input_Align(NETWORK_HANDLE_S* handle);
int Set_Area_Limit(NETWORK_HANDLE_S* handle, int min_area, int max_area);
int Change_Model(NETWORK_HANDLE_S* handle, int index);
const char* Get_Model_Name(int index);
void Print_Version(void);
void Print_Options(void);
int Dump_Output(NETWORK_HANDLE_S* handle, const char* file_name);
int Check_Memory(uint32_t bytes, float factor);
void Swap_BBox(BBOX_S* a, BBOX_S* b);
