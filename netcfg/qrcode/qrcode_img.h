// QR-code image preparation: a binarised centre square of a luma plane.
#pragma once

#include <cstdint>

extern "C" {

// The top size x size square of the luma plane, centred horizontally (size <= stride; the
// plane must hold size rows), optionally enlarged 2x (bicubic, size >= 4), its interior
// binarised at the threshold and eroded 3x3. 0 with *out a new n x n image (n = size, 2 x size
// with upscale 1) that the caller frees with free(); -1203 NULL argument or no memory; -1202
// size or stride not positive or size above stride; -1206 threshold outside 100..150 or upscale
// above 1.
int vexo_ipc_qrcode_img_prepare(const uint8_t* luma, int stride, int size, uint8_t** out,
                                int* out_w, int* out_h, uint32_t threshold, uint32_t upscale);

}  // extern "C"
