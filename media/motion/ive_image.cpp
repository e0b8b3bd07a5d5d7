/*
 * Takes image buffers for the analysis engine from the media heap and gives them back. The image
 * type and its stride x height decide how many planes there are and how large each is; every plane
 * is allocated and mapped on its own. The sizes are not stored in the image: freeing works them
 * out again from its type, first stride and height, so these fields must stay as allocated.
 */
#include "media/motion/ive_image.h"

#include <cstring>

#include "core/log/app_log.h"
#include "platform/soc/mi_sys.h"

namespace {
// Plane sizes by image type, in multiples of S = stride x height; 0 ends the list.
bool plane_sizes(uint32_t type, uint32_t s, uint32_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  switch (type) {
    case 0:
    case 1:
      out[0] = s;
      return true;
    case 2:
      out[0] = s;
      // The second plane is half the first, as 4:2:0 chroma needs: 480 x 288 gives 138240 and
      // 69120 bytes.
      out[1] = s / 2;
      return true;
    case 3:
    case 7:
      out[0] = s;
      out[1] = s;
      return true;
    case 6:
    case 8:
    case 9:
      out[0] = 2 * s;
      return true;
    case 10:
      out[0] = 3 * s;
      return true;
    case 11:
      out[0] = out[1] = out[2] = s;
      return true;
    case 12:
    case 13:
      out[0] = 4 * s;
      return true;
    case 14:
    case 15:
      out[0] = 8 * s;
      return true;
    default:
      return false;
  }
}
}  // namespace

int IveMmaAlloc(uint32_t size, MI_PHY* phys, void** virt) {
  int ret = MI_SYS_MMA_Alloc("mma_heap_name0", size, phys);
  if (ret != MI_SUCCESS) {
    std::printf("can't allocate from MI SYS (size: %d, ret: %d)\n", int(size), ret);
    return ret;
  }
  ret = MI_SYS_Mmap(*phys, size, virt, 1);
  if (ret != MI_SUCCESS) {
    std::printf("can't map memory from MI SYS (phys: 0x%llx, size: %d, ret: %d)\n",
                (unsigned long long)*phys, int(size), ret);
    // A caller that gets an error owns nothing, so the block is returned here.
    MI_SYS_MMA_Free(*phys);
  }
  return ret;
}

int IveMmaFree(MI_PHY phys, void* virt, uint32_t size) {
  // Both steps run even if the first fails, so a failed unmap does not keep the heap block.
  int a = MI_SYS_Munmap(virt, size);
  int b = MI_SYS_MMA_Free(phys);
  if (a != MI_SUCCESS || b != MI_SUCCESS) {
    std::printf("error occurs when free buffer to MI SYS\n");
    return a | b;
  }
  return 0;
}

int IveImageAlloc(MI_IVE_Image_t* img, uint32_t type, uint16_t stride, uint16_t width,
                  uint16_t height) {
  if (!img) return IVE_ERR_NOT_SUPPORT;
  std::memset(img, 0, sizeof *img);
  uint32_t sizes[3];
  if (!plane_sizes(type, uint32_t(stride) * height, sizes)) {
    std::printf("Format is not support!!\n");
    return IVE_ERR_NOT_SUPPORT;
  }
  img->eType = type;
  img->u16Width = width;
  img->u16Height = height;
  for (int p = 0; p < 3; ++p) {
    if (!sizes[p]) continue;
    img->azu16Stride[p] = stride;
    void* v = nullptr;
    if (IveMmaAlloc(sizes[p], &img->aphyPhyAddr[p], &v) != MI_SUCCESS) {
      // All planes or none: those already taken are released and the descriptor is cleared, which
      // leaves a later IveImageFree nothing to do.
      for (int q = 0; q < p; ++q) IveMmaFree(img->aphyPhyAddr[q], img->apu8VirAddr[q], sizes[q]);
      std::memset(img, 0, sizeof *img);
      return IVE_ERR_NOMEM;
    }
    img->apu8VirAddr[p] = static_cast<MI_U8*>(v);
  }
  return 0;
}

int IveImageFree(MI_IVE_Image_t* img) {
  if (!img) return IVE_ERR_NOT_SUPPORT;
  uint32_t sizes[3];
  if (!plane_sizes(img->eType, uint32_t(img->azu16Stride[0]) * img->u16Height, sizes)) {
    std::printf("Format is not support!!\n");
    return IVE_ERR_NOT_SUPPORT;
  }
  for (int p = 0; p < 3; ++p)
    if (sizes[p] && img->apu8VirAddr[p])
      IveMmaFree(img->aphyPhyAddr[p], img->apu8VirAddr[p], sizes[p]);
  // Clearing the addresses turns a second free into a no-op.
  std::memset(img, 0, sizeof *img);
  return 0;
}
