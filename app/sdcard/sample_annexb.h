// A recording's H.264 sample (NAL units behind big-endian lengths) as an Annex B frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Appends each NAL unit of the sample behind a start code 00 00 00 01 to out. Returns the type of
// the first slice unit (1 to 5), 0 when the sample holds none, or -1 for a sample whose lengths
// do not add up (out is then left as it was).
int SdSampleToAnnexB(const uint8_t* sample, size_t size, unsigned length_size,
                     std::vector<uint8_t>* out);
