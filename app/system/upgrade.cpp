// The firmware upgrade: the offer, the image written chunk by chunk, and the checks that come
// before the upgrade script is allowed to run.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/cloud/cloud_main.h"
#include "app/system/system_control.h"
#include "app/system/system_services.h"
#include "base/crypto/md5.h"
#include "core/board/led.h"
#include "core/board/shift_register.h"
#include "core/door/call_state.h"
#include "media/record/mp4_recorder.h"
#include "media/video/video_pipeline.h"
#include "platform/board/runner.h"
#include "platform/device_root.h"

namespace {

constexpr const char* kDefaultImagePath = "/dev/KP318ZT_APP.bin";
constexpr const char* kUpgradeScript = "/customer/upgrade.sh";
constexpr int kUpgradeLedMode = 4;

// The image being written: one download at a time, as the cloud side allows.
struct UPGRADE_IMAGE_S {
  // Guards the fields below. It is held for the whole of a chunk's write, so the finish callback
  // cannot close the file in the middle of one.
  std::mutex mu;
  // Set from the offer until the finish callback or a failed start. It also serves as the busy
  // flag, and as the handle that the callbacks must present.
  FILE* file = nullptr;
  std::string path;  // on the board
  MD5_CTX_S md5{};   // of every byte received
  // Also the only offset at which the next chunk may start, apart from a restart at 0.
  uint64_t written = 0;
  // Once set it stays set until the next offer, so the finish callback refuses the image even if
  // later chunks were accepted.
  bool write_failed = false;
};
UPGRADE_IMAGE_S g_image;

std::string hex(const uint8_t* d, size_t n) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// Ignores case, since hex() writes lower case and the offer may not. The casts keep negative chars
// out of tolower, where they are undefined.
bool same_hex(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// MD5 of the file as it lies on the board, and its length; false when it cannot be read.
bool file_md5(const std::string& path, std::string* digest, uint64_t* size) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  MD5_CTX_S ctx;
  md5_init(&ctx);
  uint8_t buf[16384];
  size_t n;
  *size = 0;
  // fread returns 0 at the end of the file and on an error alike; ferror below tells them apart
  // and has to be asked before fclose.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    md5_update(&ctx, buf, n);
    *size += n;
  }
  const bool ok = !std::ferror(f);
  std::fclose(f);
  uint8_t d[16];
  md5_final(&ctx, d);
  *digest = hex(d, sizeof d);
  return ok;
}

// Writing 1 makes the kernel give up its clean cached pages. Dirty ones stay, which is why the
// finish callback runs sync first.
void drop_caches() {
  if (plat::device_root() != "/") return;  // the emulated board has no page cache of its own
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    std::fputs("1", f);
    std::fclose(f);
  }
}

// The media are torn down by then: a failed upgrade reboots the device, which brings them back.
void upgrade_failed(const FW_UG_S* fw, bool tell_cloud, const char* why) {
  std::printf("Err:upgrade failed: %s, rebooting\r\n", why);
  if (tell_cloud && fw) SysCtlServices().upgrade_failed_report(fw);
  SystemReboot();
}

// Size and digest of the image on the board against the offer and what was received.
bool image_checks_out(const FW_UG_S* fw, const std::string& path, const std::string& received_md5,
                      uint64_t received, const char** why) {
  std::string on_disk;
  uint64_t size = 0;
  if (!file_md5(path, &on_disk, &size)) {
    *why = "the image cannot be read back";
    return false;
  }
  std::printf("Dbg:image size:%llu offered:%u md5:%s\r\n", static_cast<unsigned long long>(size),
              fw->file_size, on_disk.c_str());
  // Both comparisons are needed: with 1000 bytes offered, 1000 on disk and 990 counted as
  // received, only the second one fails.
  if (size != fw->file_size || size != received) {
    *why = "the image size differs from the offer";
    return false;
  }
  // Both strings come from hex(), so a plain comparison does. A difference means that the storage
  // did not keep what was written.
  if (on_disk != received_md5) {
    *why = "the image on the board differs from what was received";
    return false;
  }
  // Compared only when the offer carries an MD5.
  if (fw->fw_md5[0] && !same_hex(on_disk, fw->fw_md5)) {
    *why = "the image's MD5 differs from the offer";
    return false;
  }
  return true;
}

}  // namespace

// The product is taken in 64 bits, as offset * 100 overflows 32 bits from about 43 MB. The added 1
// avoids a division by zero and keeps a full offset below 100: 1000 of 1000 gives 100000 / 1001 =
// 99.
uint32_t UpgradePercent(uint32_t offset, uint32_t total) {
  return static_cast<uint32_t>(static_cast<uint64_t>(offset) * 100 /
                               (static_cast<uint64_t>(total) + 1));
}

void IPC_APP_Upgrade_Info(const FW_UG_S* fw) {
  if (!fw) return;
  std::printf("Dbg:Rev Upgrade Info\r\n");
  std::printf("Dbg:fw->fw_url:%s\r\n", fw->fw_url);
  std::printf("Dbg:fw->fw_md5:%s\r\n", fw->fw_md5);
  std::printf("Dbg:fw->sw_ver:%s\r\n", fw->sw_ver);
  std::printf("Dbg:fw->file_size:%u\r\n", fw->file_size);
  for (int i = 0; i < 3; ++i) SetLed(i, 0);
  SetLedMode(kUpgradeLedMode);
  // A running recording is ended before SysDeInit takes the media away.
  if (MP4RecordGetState()) MP4RecordStop();
  SysDeInit();
  drop_caches();

  const char* image = gCloudInfo.upgrade_path[0] ? gCloudInfo.upgrade_path : kDefaultImagePath;
  FILE* f = nullptr;
  {
    std::lock_guard lock(g_image.mu);
    if (g_image.file) {
      std::printf("Err:an upgrade is already being written\r\n");
      return;
    }
    g_image.path = plat::device_path(image);
    // "w+b" empties an image left by an earlier attempt. If the open fails, g_image.file stays
    // null and does not block the next offer.
    f = std::fopen(g_image.path.c_str(), "w+b");
    g_image.file = f;
    md5_init(&g_image.md5);
    g_image.written = 0;
    g_image.write_failed = false;
  }
  if (!f) {
    upgrade_failed(fw, true, "the image file cannot be created");
    return;
  }
  // Called without the lock, because both callbacks take it and may run before this call returns.
  // f comes back to them as their file argument.
  const int r = SysCtlServices().upgrade_start(fw, IPC_APP_Upgrade_Data, IPC_APP_Upgrade_Finish, f);
  if (r != 0) {
    {
      std::lock_guard lock(g_image.mu);
      if (g_image.file == f) g_image.file = nullptr;
    }
    std::fclose(f);
    std::remove(g_image.path.c_str());
    std::printf("Err:upgrade start failed %d\r\n", r);
    upgrade_failed(fw, false, "the download did not start");
  }
}

int IPC_APP_Upgrade_Data(const FW_UG_S* fw, uint32_t total_len, uint32_t offset,
                         const uint8_t* data, uint32_t len, uint32_t* remain_len, void* file) {
  std::printf("Dbg:Rev File Data\r\n");
  std::printf("Dbg:total_len:%u  fw_url:%s\r\n", total_len, fw ? fw->fw_url : "");
  std::printf("Dbg:Offset:%u Len:%u\r\n", offset, len);
  // Counts up to the start of this chunk, before it is written; the finish callback alone reports
  // 100.
  SysCtlServices().upgrade_progress_report(UpgradePercent(offset, total_len));
  // A chunk is taken whole or refused, so no bytes are left for the caller to hand over again.
  if (remain_len) *remain_len = 0;
  std::lock_guard lock(g_image.mu);
  FILE* f = static_cast<FILE*>(file);
  // Turns away a chunk that comes after the finish callback or with another download's handle.
  if (!f || f != g_image.file || (len && !data)) return -1;
  // The very first chunk has offset 0 too, hence the test of written. Flushing comes before
  // truncating, or buffered bytes could land in the emptied file; without the truncation a shorter
  // second run would keep the old tail.
  if (offset == 0 && g_image.written != 0) {
    // The download started again from its first byte: so does the image.
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0 || ftruncate(fileno(f), 0) != 0) {
      g_image.write_failed = true;
      return -1;
    }
    md5_init(&g_image.md5);
    g_image.written = 0;
  }
  // The running MD5 needs the bytes in order. After 4096 bytes only offset 4096 continues the
  // image; 8192 would leave a gap.
  if (offset != g_image.written) {
    std::printf("Err:upgrade chunk at %u, expected %llu\r\n", offset,
                static_cast<unsigned long long>(g_image.written));
    g_image.write_failed = true;
    return -1;
  }
  // Flushed at each chunk, so that full storage shows up here and stops the download early.
  if (len && (std::fwrite(data, 1, len, f) != len || std::fflush(f) != 0)) {
    std::printf("Err:upgrade image write failed at %u\r\n", offset);
    g_image.write_failed = true;
    return -1;  // the download stops here
  }
  // Updated only after a successful write, so that digest and count describe what went into the
  // file.
  md5_update(&g_image.md5, data, len);
  g_image.written += len;
  return 0;
}

void IPC_APP_Upgrade_Finish(const FW_UG_S* fw, int download_result, void* file) {
  std::string path, received_md5;
  uint64_t received = 0;
  bool write_failed = false;
  {
    std::lock_guard lock(g_image.mu);
    // A repeated finish, or one for another file, must neither close the file twice nor touch a
    // newer download.
    if (!file || file != g_image.file) return;
    g_image.file = nullptr;
    // Closing can still report a failed write, so its result counts like that of a chunk.
    if (std::fclose(static_cast<FILE*>(file)) != 0) g_image.write_failed = true;
    uint8_t d[16];
    md5_final(&g_image.md5, d);
    received_md5 = hex(d, sizeof d);
    // The results are copied out, so that the slow read-back and the programs below run without
    // the lock.
    path = g_image.path;
    received = g_image.written;
    write_failed = g_image.write_failed;
  }
  std::printf("Dbg:Upgrade Finish\r\n");
  std::printf("Dbg:download_result:%d fw_url:%s\r\n", download_result, fw ? fw->fw_url : "");
  // The cloud side reports its own failures (download, keyed digest); ours are told here.
  if (download_result != 0) {
    std::remove(path.c_str());
    upgrade_failed(fw, false, "the download failed");
    return;
  }
  // This text stands for a null offer or a failed write; image_checks_out replaces it with its own
  // reason. The null test has to come first, as that function reads fw.
  const char* why = "the image could not be written";
  if (!fw || write_failed || !image_checks_out(fw, path, received_md5, received, &why)) {
    std::remove(path.c_str());
    upgrade_failed(fw, true, why);
    return;
  }
  SysCtlServices().upgrade_progress_report(100);
  plat::run_program({"sync"});
  drop_caches();
  struct stat st {};
  // Looked for before anything is copied, so that a missing script ends in a report and a reboot.
  if (stat(plat::device_path(kUpgradeScript).c_str(), &st) != 0) {
    upgrade_failed(fw, true, "there is no upgrade script");
    return;
  }
  plat::run_program({"cp", kUpgradeScript, "/dev/"});
  plat::run_program({"/dev/upgrade.sh"});
}
