/*
 * Keeps a model of the device's SD card slot in ordinary files below the device root: a folder
 * holds the card's contents, a small key=value file its properties, and mounting swaps a link at
 * the mount point and rewrites the mount table. One process-wide slot holds the state behind its
 * mutex; the public functions that use it lock it and call current(), which loads the state of a
 * new root, before they read or change it. Free space comes from a set capacity minus the folder's
 * files, or else from the host's file system.
 */
#include "platform/board/sd_card.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/board/board_state.h"
#include "platform/device_root.h"

namespace plat {
namespace board_internal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMountPoint = "/mnt/sdcard";
constexpr const char* kDisk = "/dev/mmcblk0";
constexpr const char* kPartition = "/dev/mmcblk0p1";
// Sizes are counted in these blocks and converted from KiB with kBlock / 1024, so it must stay a
// multiple of 1024.
constexpr uint64_t kBlock = 4096;
// mount(8) and umount(8) end with 32 when the mount fails; mkfs with 1.
constexpr int kMountFailed = 32;
constexpr int kMkfsFailed = 1;

// The mount table the board starts with; the card's line follows when it is mounted.
constexpr const char* kBaseMounts =
    "rootfs / rootfs rw 0 0\n"
    "proc /proc proc rw,relatime 0 0\n"
    "sysfs /sys sysfs rw,relatime 0 0\n"
    "tmpfs /dev tmpfs rw,relatime,size=1024k 0 0\n"
    "tmpfs /tmp tmpfs rw,relatime 0 0\n";
constexpr const char* kCardOptions =
    "relatime,fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,"
    "errors=remount-ro";

// The helpers below that take or return a slot do not lock; their caller holds mu, which is not
// recursive.
struct Slot {
  std::mutex mu;
  std::string root;  // the device root this state belongs to
  bool loaded = false;
  BOARD_SD_S sd{};
  std::string mounted_dev;  // the device named in the mount table's line
};

// Never destroyed: device threads may still use the card while the process exits.
Slot& slot() {
  static Slot& s = *new Slot;
  return s;
}

std::string host(const char* device) {
  return device_path(device);
}
std::string folder() {
  return host("/board/sdcard");
}
// Keeps the mount point's own files while the card covers them, as a real mount hides what lies
// beneath.
std::string hidden_mount_point() {
  return host("/board/sdcard-mount-point");
}
std::string conf_path() {
  return host("/board/sdcard.conf");
}

// Leaves out mounted and read_only, so a mount is forgotten when the slot is loaded again.
void save(const BOARD_SD_S& sd) {
  std::error_code ec;
  fs::create_directories(host("/board"), ec);
  std::ofstream f(conf_path(), std::ios::trunc);
  f << "inserted=" << sd.inserted << "\nwrite_protected=" << sd.write_protected
    << "\nformatted=" << sd.formatted << "\ncapacity_kib=" << sd.capacity_kib << "\n";
}

// False means the file could not be opened, which current() takes as a first start. In
// "inserted=1" the '=' is at index 8 and the number is read from index 9. A key that is missing
// leaves its field as the caller set it.
bool load(BOARD_SD_S& sd) {
  std::ifstream f(conf_path());
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int64_t v = std::strtoll(line.c_str() + eq + 1, nullptr, 10);
    if (key == "inserted") sd.inserted = v != 0;
    if (key == "write_protected") sd.write_protected = v != 0;
    if (key == "formatted") sd.formatted = v != 0;
    if (key == "capacity_kib") sd.capacity_kib = v;
  }
  return true;
}

// The mount table, replaced whole so that a reader never sees half of it.
void write_mounts(const Slot& s) {
  std::string text = kBaseMounts;
  // A card pulled while mounted keeps its line, because only unmount() and a reload clear the
  // flag.
  if (s.sd.mounted)
    text += s.mounted_dev + " " + kMountPoint + " vfat " + (s.sd.read_only ? "ro," : "rw,") +
            kCardOptions + " 0 0\n";
  std::error_code ec;
  fs::create_directories(host("/proc"), ec);
  const std::string path = host("/proc/mounts");
  const std::string tmp = path + ".new";
  {
    // The inner scope closes the stream, and so flushes it, before the rename puts the new table
    // in place.
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  fs::rename(tmp, path, ec);
}

void set_devices(bool present) {
  std::error_code ec;
  for (const char* d : {kDisk, kPartition}) {
    if (present) {
      fs::create_directories(host("/dev"), ec);
      // Append mode creates a missing file and leaves the content of an existing one alone.
      std::ofstream(host(d), std::ios::app);
    } else {
      fs::remove(host(d), ec);
    }
  }
}

// The mount point: the card's folder while mounted, a link to nothing once the card is pulled
// (every access fails, as on a stale mount), else the directory of the root file system with
// whatever was put there while nothing was mounted.
void link_mount_point(const char* target) {
  std::error_code ec;
  const fs::path mp = host(kMountPoint);
  // The link test comes first because is_directory() follows links: a link to the card's folder
  // would pass as the root file system's own directory and be moved aside.
  if (fs::is_symlink(mp, ec)) {
    fs::remove(mp, ec);
  } else if (fs::is_directory(mp, ec)) {
    if (fs::is_empty(mp, ec))
      fs::remove(mp, ec);
    else
      fs::rename(mp, hidden_mount_point(), ec);
  }
  fs::create_directories(mp.parent_path(), ec);
  // A relative target is resolved from the link's own folder, so "../board/sdcard" leads from mnt
  // to board/sdcard.
  fs::create_directory_symlink(target, mp, ec);
}

// Undoes link_mount_point(), and leaves a plain directory that is already there as it is. The link
// must go first, since the hidden directory is moved back only when nothing exists at the mount
// point.
void restore_mount_point() {
  std::error_code ec;
  const fs::path mp = host(kMountPoint);
  if (fs::is_symlink(mp, ec)) fs::remove(mp, ec);
  if (fs::exists(hidden_mount_point(), ec) && !fs::exists(mp, ec))
    fs::rename(hidden_mount_point(), mp, ec);
  fs::create_directories(mp, ec);
}

// The fields are cleared before write_mounts(), which builds the table from them.
void unmount(Slot& s) {
  s.sd.mounted = false;
  s.sd.read_only = false;
  s.mounted_dev.clear();
  restore_mount_point();
  write_mounts(s);
}

// Loads the slot of the current root on first use; a new root starts with nothing mounted.
Slot& current() {
  Slot& s = slot();
  const std::string root = device_root();
  // Only the state in memory depends on this test; the mount table on disk is left for
  // board_sd_start() to bring into line.
  if (s.loaded && s.root == root) return s;
  s.root = root;
  s.loaded = true;
  s.sd = BOARD_SD_S{};
  s.mounted_dev.clear();
  if (!load(s.sd)) {
    // A formatted card in the slot; files left at the mount point by an earlier board are its.
    s.sd.inserted = true;
    s.sd.formatted = true;
    std::error_code ec;
    const fs::path mp = host(kMountPoint);
    if (!fs::exists(folder(), ec) && fs::is_directory(mp, ec) && !fs::is_symlink(mp, ec) &&
        !fs::is_empty(mp, ec)) {
      fs::create_directories(host("/board"), ec);
      fs::rename(mp, folder(), ec);
    }
    save(s.sd);
  }
  std::error_code ec;
  // Must follow the take-over above, which moves old files only while this folder does not exist.
  fs::create_directories(folder(), ec);
  return s;
}

bool is_card_device(const std::string& dev) {
  return dev == kDisk || dev == kPartition;
}

// Rounds each regular file up to whole blocks: 1 byte counts 1, 4097 bytes count 2, an empty file
// 0. Directories add nothing, and a missing folder gives 0.
uint64_t used_blocks(const std::string& dir) {
  uint64_t blocks = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) blocks += (it->file_size(fec) + kBlock - 1) / kBlock;
  }
  return blocks;
}

}  // namespace

// The words after -t and -o are their values; of the others the first is the device and the last
// the directory.
int sd_mount(const std::vector<std::string>& argv) {
  std::string type, options, dev, dir;
  for (size_t i = 1; i < argv.size(); ++i) {
    if ((argv[i] == "-t" || argv[i] == "-o") && i + 1 < argv.size()) {
      (argv[i] == "-t" ? type : options) = argv[i + 1];
      ++i;
    } else if (dev.empty()) {
      dev = argv[i];
    } else {
      dir = argv[i];
    }
  }
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  // Called for its loading only; s already refers to the same slot.
  current();
  const char* why = nullptr;
  std::error_code ec;
  // The first reason that applies is reported, so a pulled card counts as a missing device even
  // while its stale mount remains.
  if (dir != kMountPoint)
    why = "the board mounts only the SD card at /mnt/sdcard";
  else if (!is_card_device(dev) || !s.sd.inserted)
    why = "special device does not exist";
  else if (s.sd.mounted)
    why = "already mounted";
  else if (!fs::is_directory(host(kMountPoint), ec))
    why = "mount point does not exist";
  else if (!s.sd.formatted || (!type.empty() && type != "vfat" && type != "auto"))
    why = "wrong fs type, bad option, bad superblock";
  if (why) {
    std::printf("board: mount %s on %s failed: %s\n", dev.c_str(), dir.c_str(), why);
    return kMountFailed;
  }
  s.sd.mounted = true;
  // Write protection does not make the mount fail; it forces read-only whatever the options ask.
  s.sd.read_only = s.sd.write_protected || options == "ro" || options.rfind("ro,", 0) == 0;
  s.mounted_dev = dev;
  // The link comes before the table, so whoever sees the card's line there finds its files at the
  // mount point.
  link_mount_point("../board/sdcard");
  write_mounts(s);
  std::printf("board: mounted %s on %s (%s)\n", dev.c_str(), kMountPoint,
              s.sd.read_only ? "ro" : "rw");
  return 0;
}

int sd_umount(const std::vector<std::string>& argv) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  const std::string target = argv.size() > 1 ? argv.back() : "";
  // Only the last argument counts, and a device must be the one named at mounting: after mounting
  // /dev/mmcblk0p1, /dev/mmcblk0 is refused. A pulled card can still be unmounted, which clears
  // its dead link.
  if (!s.sd.mounted || (target != kMountPoint && target != s.mounted_dev)) {
    std::printf("board: umount %s: not mounted\n", target.c_str());
    return kMountFailed;
  }
  unmount(s);
  std::printf("board: unmounted %s\n", kMountPoint);
  return 0;
}

// Takes the last argument as the device and ignores the options before it.
int sd_mkfs(const std::vector<std::string>& argv) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  const std::string dev = argv.size() > 1 ? argv.back() : "";
  const char* why = nullptr;
  if (!is_card_device(dev) || !s.sd.inserted)
    why = "no such device";
  else if (s.sd.mounted)
    why = "contains a mounted file system";
  else if (s.sd.write_protected)
    why = "the card is write-protected";
  if (why) {
    std::printf("board: mkfs.vfat %s failed: %s\n", dev.c_str(), why);
    return kMkfsFailed;
  }
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder(), ec)) fs::remove_all(e.path(), ec);
  s.sd.formatted = true;
  save(s.sd);
  std::printf("board: made a FAT file system on %s (the card is empty)\n", dev.c_str());
  return 0;
}

}  // namespace board_internal

using namespace board_internal;

void board_sd_start() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  s.loaded = false;  // a boot: read the card again and forget the mounts
  current();
  set_devices(s.sd.inserted);
  // Nothing is mounted in memory by now; this clears the link and table line an earlier run may
  // have left on disk.
  unmount(s);
}

BOARD_SD_S board_sd_status() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return current().sd;
}

// The folder is given whether or not the card is inserted or mounted, so its files can be prepared
// beforehand.
std::string board_sd_folder() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  return folder();
}

int board_sd_insert(bool write_protected) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  if (s.sd.inserted) return -1;
  // A mount left from the card's last time in the slot is gone with the old device.
  if (s.sd.mounted) unmount(s);
  s.sd.inserted = true;
  s.sd.write_protected = write_protected;
  set_devices(true);
  save(s.sd);
  // The slot's mutex is taken before the board state's, here and in board_sd_remove(); taking them
  // the other way round elsewhere could deadlock.
  auto& b = state();
  std::lock_guard block(b.mu);
  note(b, write_protected ? "sd inserted (write-protected)" : "sd inserted");
  return 0;
}

int board_sd_remove() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  if (!s.sd.inserted) return -1;
  s.sd.inserted = false;
  set_devices(false);
  // The mount stays recorded, as on a device whose card is pulled without umount, until an
  // unmount, the next insert or a new start.
  if (s.sd.mounted) link_mount_point("../board/no-card");
  save(s.sd);
  auto& b = state();
  std::lock_guard block(b.mu);
  note(b, "sd removed");
  return 0;
}

void board_sd_set_write_protect(bool on) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  s.sd.write_protected = on;
  // Protection reaches a live mount at once, but lifting it leaves that mount read-only until the
  // card is mounted again.
  if (on && s.sd.mounted && s.sd.inserted && !s.sd.read_only) {
    s.sd.read_only = true;
    write_mounts(s);
  }
  save(s.sd);
}

// Changes only the flag: the files stay and a live mount goes on, but the next mount fails while
// it is false.
void board_sd_set_formatted(bool formatted) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  s.sd.formatted = formatted;
  save(s.sd);
}

// Stores a total, so free space shrinks as files are added: with 3 blocks (12 KiB) used and 100
// KiB asked for, the capacity becomes 112 KiB. A negative value stores -1, which makes
// board_statfs() report the host's file system.
void board_sd_set_free_kib(int64_t free_kib) {
  std::string dir;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    current();
    dir = folder();
  }
  // Walks the folder without the lock, so a large card does not hold up other threads.
  const uint64_t used_kib = used_blocks(dir) * (kBlock / 1024);
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  current();
  s.sd.capacity_kib = free_kib < 0 ? -1 : static_cast<int64_t>(used_kib) + free_kib;
  save(s.sd);
}

int board_statfs(const std::string& device_path, BOARD_STATFS_S* out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  int64_t capacity = -1;
  std::string dir;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    current();
    // The added slash keeps a sibling such as /mnt/sdcard2 from matching.
    const bool on_card =
        device_path == kMountPoint || device_path.rfind(std::string(kMountPoint) + "/", 0) == 0;
    if (on_card && s.sd.mounted) {
      if (!s.sd.inserted) {
        errno = ENOENT;
        return -1;
      }
      capacity = s.sd.capacity_kib;
      dir = folder();
    }
  }
  if (capacity >= 0) {
    // A capacity of 112 KiB gives 28 blocks, and 3 used leave 25. The comparison below gives 0
    // when the files exceed the capacity, where the unsigned subtraction would wrap.
    const uint64_t total = static_cast<uint64_t>(capacity) / (kBlock / 1024);
    const uint64_t used = used_blocks(dir);
    out->block_size = kBlock;
    out->blocks = total;
    out->free_blocks = out->avail_blocks = used < total ? total - used : 0;
    return 0;
  }
  struct statfs st {};
  // The parameter hides the function of the same name, hence the plat:: prefix.
  if (statfs(plat::device_path(device_path).c_str(), &st) != 0) return -1;
  // The block counts are in units of f_frsize; f_bsize serves when that is zero.
  out->block_size = static_cast<uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  out->blocks = st.f_blocks;
  out->free_blocks = st.f_bfree;
  out->avail_blocks = st.f_bavail;
  return 0;
}

}  // namespace plat
