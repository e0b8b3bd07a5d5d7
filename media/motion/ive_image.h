// Images of the analysis engine taken from the media memory heap.
#pragma once
#include <cstdint>

#include "platform/soc/mi_ive.h"

constexpr int32_t IVE_ERR_NOT_SUPPORT = static_cast<int32_t>(0xA0002003u);
constexpr int32_t IVE_ERR_NOMEM = static_cast<int32_t>(0xA000200Cu);

int IveMmaAlloc(uint32_t size, MI_PHY* phys, void** virt);
int IveMmaFree(MI_PHY phys, void* virt, uint32_t size);
int IveImageAlloc(MI_IVE_Image_t* img, uint32_t type, uint16_t stride, uint16_t width,
                  uint16_t height);
int IveImageFree(MI_IVE_Image_t* img);
