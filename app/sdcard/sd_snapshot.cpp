// The snapshot store: a finished JPEG from the stream pump kept on the SD card.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/sdcard/sd_card.h"
#include "media/record/mp4_recorder.h"
#include "platform/device_root.h"

namespace {
constexpr uint32_t kMinSdPicture = 1024;
}  // namespace

void SaveImageToSDCard(const uint8_t* data, uint32_t length) {
  if (!data || length < kMinSdPicture) return;
  const int card = CheckSDCardState();
  if (card == 0 || card == 5) return;
  pthread_rwlock_wrlock(&gMP4Record.lock);
  // A card that is in the slot but not mounted writable has no room: the picture would land on
  // the root file system under the mount point.
  if (FreeSize(1) != 0) {
    pthread_rwlock_unlock(&gMP4Record.lock);
    return;
  }
  RECORD_FILE_NAME_S name{};
  GetRecordFileName(1, &name);
  name.dir[sizeof name.dir - 1] = '\0';
  name.name[sizeof name.name - 1] = '\0';
  if (name.dir[0] != '/' || name.name[0] == '\0' || std::strchr(name.name, '/')) {
    pthread_rwlock_unlock(&gMP4Record.lock);
    return;
  }
  const std::string dir = plat::device_path(name.dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) std::filesystem::create_directories(dir, ec);
  std::printf("%s %s\n", name.dir, name.name);
  std::printf("Image File Name: %s/%s\n", name.dir, name.name);
  const std::string path = dir + "/" + name.name;
  if (FILE* f = std::fopen(path.c_str(), "wb+")) {
    std::fwrite(data, 1, length, f);
    std::fclose(f);
  }
  sync();
  pthread_rwlock_unlock(&gMP4Record.lock);
}
