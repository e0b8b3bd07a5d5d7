// Fuzz target: opening the key-value store over data and backup files of arbitrary bytes,
// then reading every record and writing one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/kvs/simple_kv.h"

namespace {

const uint8_t kKey[16] = {'f', 'u', 'z', 'z', '-', 's', 't', 'o',
                          'r', 'e', '-', 'k', 'e', 'y', '!', '!'};

std::string folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kvs_fuzz_XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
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
  } else {
    file.assign(data + 2, data + size);
  }
  put_file(dir + "vexo_user.db", file);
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
