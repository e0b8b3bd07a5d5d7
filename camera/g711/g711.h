// G.711 A-law and mu-law conversion between 16-bit linear PCM and one-byte codes.
#pragma once

#include <cstdint>

extern "C" {

// type 0 selects A-law, any other value mu-law.
enum { G711_TYPE_ALAW = 0, G711_TYPE_ULAW = 1 };

// Encodes in_len / 2 samples, one code byte each; *out_len = sample count.
// 0; -1 when the input or output buffer is missing.
int vexo_g711_encode(unsigned char type, const unsigned char* in, unsigned int in_len,
                     unsigned char* out, unsigned int* out_len);
// The same at half the rate: samples 0, 2, 4 ... of in_len / 4 pairs, unfiltered.
int vexo_g711_encode_16K(unsigned char type, const unsigned char* in, unsigned int in_len,
                         unsigned char* out, unsigned int* out_len);
// Decodes in_len codes into in_len 16-bit samples; *out_len = 2 x in_len bytes.
// 0; -1 when the input or output buffer is missing.
int vexo_g711_decode(unsigned char type, const unsigned char* in, unsigned int in_len,
                     unsigned char* out, unsigned int* out_len);
// Writes each sample twice (left, right); *out_len = 4 bytes per input sample.
void vexo_g711_mono_to_stereo(const short* in, unsigned int samples, short* out,
                              unsigned int* out_len);

}  // extern "C"
