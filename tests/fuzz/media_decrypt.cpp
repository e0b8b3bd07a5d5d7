// Fuzzes the media cipher's decrypt: any cipher text, key and IV; the padding check must refuse
// what is not PKCS#7 without reading or writing past the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/encryptor/aes_cbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  const uint8_t* key = data;
  const uint8_t* iv = data + 16;
  const uint32_t len = static_cast<uint32_t>(size - 32);
  std::vector<uint8_t> out(len + 1);
  uint32_t out_len = 0;
  const int r = OpensslAES_CBC128_decrypt(data + 32, len, out.data(), &out_len, key, iv);
  if (r == 0 && (out_len > len || len - out_len < 1 || len - out_len > 16)) __builtin_trap();
  // A text that decrypted must encrypt back to the same bytes.
  if (r == 0) {
    std::vector<uint8_t> again(out_len + 16);
    uint32_t again_len = 0;
    if (OpensslAES_CBC128_encrypt(out.data(), out_len, again.data(), &again_len, key, iv) != 0 ||
        again_len != len || std::memcmp(again.data(), data + 32, len) != 0)
      __builtin_trap();
  }
  return 0;
}
