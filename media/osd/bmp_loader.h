// Loads uncompressed 16/24/32-bit BMP files into 16- or 32-bit pixel buffers for the OSD regions.
#pragma once
#include <cstdint>

typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t stride;  // bytes
  uint8_t* data;    // the caller's buffer
} OSD_SURFACE_S;

// Pixel formats (alpha, blue, green, red bits): 0: 0,4,4,4  1: 4,4,4,4  2: 0,5,5,5  3: 0,5,6,5  4:
// 1,5,5,5 5: none  6: 0,8,8,8  7: 8,8,8,8. Below 6: two bytes a pixel; 6 and 7: four.
enum OSD_PIXEL_FORMAT_E {
  OSD_PF_444 = 0,
  OSD_PF_4444,
  OSD_PF_555,
  OSD_PF_565,
  OSD_PF_1555,
  OSD_PF_NONE,
  OSD_PF_888,
  OSD_PF_8888
};

// file_header: the 12 bytes after "BM" (file size, reserved, pixel-data offset), little-endian as
// in the file. info_header: the 40-byte information header (4 more bytes zeroed).
int OSD_ReadBMPHeader(const char* path, uint8_t file_header[12], uint8_t info_header[44]);
int OSD_LoadBMP(const char* path, OSD_SURFACE_S* surface);
int OSD_LoadBMPEx(const char* path, OSD_SURFACE_S* surface, int pixel_format);
int OSD_LoadBMPCanvas(const char* path, OSD_SURFACE_S* canvas, int pixel_format);
const char* GetExtName(const char* file_name);
int LoadImage(const char* path, OSD_SURFACE_S* surface);
int LoadImageEx(const char* path, OSD_SURFACE_S* surface, int pixel_format);
int LoadCanvasEx(const char* path, OSD_SURFACE_S* canvas, int pixel_format);

// The parsed headers of a BMP image in memory (what the loaders check), for callers that size
// buffers.
typedef struct {
  uint32_t file_size;
  uint32_t data_offset;
  int32_t width;
  int32_t height;
  uint16_t bpp;
  uint32_t compression;
} BMP_INFO_S;
// Parses and checks the headers of a BMP held in memory: 0, or -1 for anything the loaders refuse.
int BmpParseHeader(const uint8_t* data, uint32_t size, BMP_INFO_S* info);
// Converts the pixel area of a BMP in memory into the surface (whose width, height, stride and data
// the caller set); the surface must be at least as large as the image. 0 or -1.
int BmpDecode(const uint8_t* data, uint32_t size, const BMP_INFO_S* info, OSD_SURFACE_S* out,
              int pixel_format, bool raw_copy);
