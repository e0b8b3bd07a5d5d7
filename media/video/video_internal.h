// Pieces of the video pipeline shared by its own files and its tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

extern std::atomic<uint8_t> gVencThreadRun;
extern std::atomic<uint8_t> gVideoReInit;
extern std::atomic<uint8_t> gVideoFmtChanging;
extern std::atomic<uint8_t> gVideoLossCount;
extern std::atomic<uint8_t> gSensorFmtRun;
extern std::mutex gCaptureMu;
extern std::mutex gVideoSizeMu;  // gVideoSize between the format watcher and start-up  // guards
                                 // gCapturePath between the callers and the pump

int VENCChnCreate(int index, int width, int height, int crop_w, int crop_h, int crop_x, int crop_y);
int VENCChnCreateAll(void);
int VENCChnDestroy(int index);
int VENCChnDestroyAll(void);
int DIVPChnCreate(void);
int DIVPChnDestroy(void);

// The pump's work, one pass: wait up to 200 ms for the encoders and move what is there.
void VencPumpOnce(void);
void* venc_channel_func(void* arg);
// One poll of the receiver's status (SensorFmtThread runs it every 500 ms).
void SensorFmtPoll(void);
void* SensorFmtThread(void* arg);
// Ends the pump and the format watcher started by SysInit (the device never does; tests do).
void SysThreadsStop(void);
// Ends SensorFmtThread (the device never does; tests and orderly exits on the host do).
void SensorFmtStop(void);

// A NAL unit inside an Annex B buffer: its start code offset, the whole length with the start code,
// its type.
struct NAL_UNIT_S {
  uint32_t offset;
  uint32_t length;
  uint32_t start_code;  // 3 or 4
  uint8_t type;
};
std::vector<NAL_UNIT_S> SplitAnnexB(const uint8_t* data, uint32_t size);

// The pump tells VideoReInit that it stays out of the encoder calls.
void PumpWaitIdle(void);
