// SD-card MP4 recordings of the main stream, and the names of recordings and snapshots.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
typedef struct {
  uint8_t reserved;
  char name[48];      // HHMMSS.ext
  char end_time[48];  // HHMMSS
  char dir[64];       // "/mnt/sdcard/DVR/YYYYMMDD" or "/mnt/sdcard/DCIM/YYYYMMDD"
  char ext[8];        // "mp4" or "BMP"
} RECORD_FILE_NAME_S;
#pragma pack(pop)
static_assert(sizeof(RECORD_FILE_NAME_S) == 169, "record name layout");

#include <pthread.h>

// The recorder state; the first byte is the recording flag. The lock is taken for writing only
// (also by the snapshot writer of the SD card).
typedef struct {
  uint8_t recording;
  void* file;  // the open MP4 writer
  uint32_t video_track;
  uint32_t video_track2;
  uint32_t aac_track;
  uint32_t priv_track;
  uint8_t reserved0[4];
  RECORD_FILE_NAME_S names;
  uint8_t sps_seen;
  uint8_t pps_seen;
  pthread_rwlock_t lock;
  uint8_t reserved1;
  uint8_t aac_skip;
} MP4_RECORD_S;

extern MP4_RECORD_S gMP4Record;

void MP4RecordInit(void);
uint8_t MP4RecordGetState(void);
int MP4RecordStart(void);
void MP4RecordStop(void);
void StopRecordIfActive(void);
// The process is ending: the open recording is finished, and none starts after it.
void MP4RecordShutdown(void);
void MotionRecordRearm(void);
void MP4Encoder_WriteH264(uint8_t* nal, uint32_t length, int type);
// mode 0: target is the recorder state (MP4_RECORD_S); mode 1: a stand-alone RECORD_FILE_NAME_S.
void GetRecordFileName(int mode, void* target);
