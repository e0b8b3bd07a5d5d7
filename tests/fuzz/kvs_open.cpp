// Fuzz target: opening the key-value store over data, backup and journal files of arbitrary
// bytes, then reading every record and writing one. First byte: bit 0 the data file is the
// template with (offset, byte) patches, else the input itself; bit 1 a journal is there:
// bit 2 its records are the input's bytes after a valid head, else records built (with
// their checks) from the input's (offset, length, bytes) ranges over the template.
// Second byte: the backup (none, the template, the data file).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/kvs/kv_file_io.h"
#include "base/kvs/kv_journal.h"
#include "base/kvs/simple_kv.h"
#include "temp_folder.h"

namespace {

const uint8_t kKey[16] = {'f', 'u', 'z', 'z', '-', 's', 't', 'o',
                          'r', 'e', '-', 'k', 'e', 'y', '!', '!'};

std::string folder() {
  static std::string dir = [] {
    // Durability means nothing here; syncing every input to disk held the run to a few
    // hundred inputs a second.
    kv_set_file_ops(kv_file_ops_no_sync());
    return std::string(fuzz_temp_folder("kvs_fuzz")) + "/";
  }();
  return dir;
}

void put_file(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::vector<uint8_t> get_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A real store with a few records, so that patched copies get past the header checks.
const std::vector<uint8_t>& template_file() {
  static std::vector<uint8_t> t = [] {
    std::string dir = folder();
    simplekv_init(dir.c_str(), kKey, 16);
    const char* keys[] = {"alpha", "beta", "gamma", "ddi_1", "ddi_2"};
    for (int i = 0; i < 5; ++i) {
      std::string v(size_t(10 + 30 * i), char('a' + i));
      simplekv_write(keys[i], reinterpret_cast<const uint8_t*>(v.data()), uint32_t(v.size()));
    }
    simplekv_delete("beta");
    simplekv_deinit();
    return get_file(dir + "vexo_user.db");
  }();
  return t;
}

// The journal the input describes (see the top of this file).
std::vector<uint8_t> journal_of(const uint8_t* data, size_t size, size_t file_size) {
  std::vector<uint8_t> j(KV_JNL_HEAD_LEN);
  const uint64_t salt = 0x1234567890abcdefull;
  kv_jnl_encode_head(j.data(), salt);
  if (data[0] & 4) {
    j.insert(j.end(), data + 2, data + size);
    return j;
  }
  std::vector<KvRange> ranges;
  uint32_t seq = 1;
  for (size_t i = 2; i + 3 <= size;) {
    uint32_t off = uint32_t((size_t(data[i]) << 8 | data[i + 1]) * 7 % (file_size + 128));
    uint32_t len = data[i + 2];
    i += 3;
    if (len > size - i) len = uint32_t(size - i);
    ranges.push_back(KvRange{off, data + i, len});
    i += len;
    if (ranges.size() == 3 || i + 3 > size) {
      kv_jnl_encode_record(j, salt, seq++, ranges.data(), ranges.size());
      ranges.clear();
    }
  }
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string dir = folder();
  const auto& tmpl = template_file();
  std::vector<uint8_t> file;
  if (data[0] & 1) {
    // The template with (offset, byte) patches.
    file = tmpl;
    for (size_t i = 2; i + 3 <= size; i += 3) {
      size_t off = (size_t(data[i]) << 8 | data[i + 1]) * 7 % file.size();
      file[off] = data[i + 2];
    }
  } else if (data[0] & 2) {
    file = tmpl;
  } else {
    file.assign(data + 2, data + size);
  }
  put_file(dir + "vexo_user.db", file);
  if (data[0] & 2) {
    put_file(dir + KV_JNL_FILE, journal_of(data, size, tmpl.size()));
  } else {
    // An empty journal: making a new one at its full size would take most of the time.
    std::vector<uint8_t> head(KV_JNL_HEAD_LEN);
    kv_jnl_encode_head(head.data(), 1);
    put_file(dir + KV_JNL_FILE, head);
  }
  switch (data[1] % 3) {
    case 0:
      unlink((dir + "vexo_user.db_bak").c_str());
      break;
    case 1:
      put_file(dir + "vexo_user.db_bak", tmpl);
      break;
    default:
      put_file(dir + "vexo_user.db_bak", file);
      break;
  }
  if (simplekv_init(dir.c_str(), kKey, 16) != 0) abort();
  uint32_t index = 0;
  uint8_t* value = nullptr;
  uint32_t len = 0;
  while (simplekv_fuzz_read("", &index, &value, &len) == 0) simplekv_free_data(value);
  if (simplekv_read("alpha", &value, &len) == 0) simplekv_free_data(value);
  const uint8_t v[] = "new value";
  simplekv_write("fuzz", v, sizeof v);
  simplekv_deinit();
  return 0;
}
