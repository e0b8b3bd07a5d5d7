/*
 * Builds a self-signed DTLS identity in steps, each working on PEM text in caller buffers. A key
 * from misc_gen_ec_key goes into misc_gen_self_signed_cert, and the resulting certificate text
 * goes into misc_cert_fingerprint. The lengths passed along count the terminating zero, because
 * the parsers need it inside the given range. Calls share no mutable state: each one sets up its
 * own mbedtls contexts and frees them before it returns.
 */
#include "p2plib/base/dtls_identity.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>
#include <cstring>

#include "p2plib/base/log.h"
#include "p2plib/base/misc_text.h"

namespace {

constexpr const char* kSubject = "CN=Cert,O=WebRTC,C=US";
// Peers do not check the validity of a DTLS identity; the window is kept as it always was.
constexpr const char* kNotBefore = "20180101000000";
constexpr const char* kNotAfter = "20351231235959";

struct MdName {
  const char* name;
  mbedtls_md_type_t type;
};
// Names are matched exactly and in lower case, so "SHA-256" is not found. SHA-512 has the largest
// digest here, 64 bytes, which sets the digest buffer in misc_cert_fingerprint.
constexpr MdName kMds[] = {
    {"sha-1", MBEDTLS_MD_SHA1},     {"sha-224", MBEDTLS_MD_SHA224}, {"sha-256", MBEDTLS_MD_SHA256},
    {"sha-384", MBEDTLS_MD_SHA384}, {"sha-512", MBEDTLS_MD_SHA512},
};

// One entropy source and DRBG per call, so any thread may make an identity.
struct Drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context ctr;
  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&ctr);
  }
  // The DRBG goes first because it holds a pointer to the entropy context, which must outlive it.
  ~Drbg() {
    mbedtls_ctr_drbg_free(&ctr);
    mbedtls_entropy_free(&entropy);
  }
  int seed() { return mbedtls_ctr_drbg_seed(&ctr, mbedtls_entropy_func, &entropy, nullptr, 0); }
};

const char* err_text(int ret, char* buf, size_t n) {
  mbedtls_strerror(ret, buf, n);
  return buf;
}

}  // namespace

// *len goes in as the capacity of buf and comes out as the PEM length plus one for the zero. Bad
// arguments give -1, later failures the mbedtls code, and both leave *len unchanged.
int misc_gen_ec_key(char* buf, int* len) {
  if (!buf || !len || *len <= 0) return -1;
  Drbg drbg;
  int ret = drbg.seed();
  if (ret != 0) {
    P2P_LOGE(" failed\n  ! mbedtls_ctr_drbg_seed returned -0x%04x\n", -ret);
    return ret;
  }
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ret = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
  if (ret != 0) {
    P2P_LOGE(" failed\n  !  mbedtls_pk_setup returned -0x%04x", -ret);
    mbedtls_pk_free(&pk);
    return ret;
  }
  ret = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random,
                            &drbg.ctr);
  if (ret != 0) {
    P2P_LOGE(" failed\n  !  mbedtls_ecp_gen_key returned -0x%04x", -ret);
    mbedtls_pk_free(&pk);
    return ret;
  }
  memset(buf, 0, *len);
  ret = mbedtls_pk_write_key_pem(&pk, reinterpret_cast<unsigned char*>(buf), *len);
  mbedtls_pk_free(&pk);
  if (ret != 0) {
    P2P_LOGE(" failed\n  !  mbedtls_pk_write_key_pem returned -0x%04x", -ret);
    return ret;
  }
  *len = static_cast<int>(strlen(buf)) + 1;
  // The key itself never goes to the log.
  P2P_LOGD("pkey: %d bytes of PEM\n", *len);
  return 0;
}

// The same key serves as subject key and issuer key, which makes the certificate self-signed. *len
// works as in misc_gen_ec_key, but here failures of all kinds return -1.
int misc_gen_self_signed_cert(const char* key_pem, int key_len, char* buf, int* len) {
  if (!key_pem || key_len <= 0 || !buf || !len || *len <= 0) return -1;
  char etext[128];
  Drbg drbg;
  int ret = drbg.seed();
  if (ret != 0) {
    P2P_LOGE(" failed\n  !  mbedtls_ctr_drbg_seed returned %d - %s\n", ret,
             err_text(ret, etext, sizeof etext));
    return -1;
  }
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  // All three are initialised before the first possible break, so the clean-up after the loop can
  // free them whichever step failed.
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  int result = -1;
  // Room for 19 random decimal digits and the zero. Such a serial needs at most 64 bits, well
  // within the 20 octets X.509 allows.
  char digits[20];
  misc_random_digits(digits, sizeof digits);
  // The key text must be NUL-terminated for the PEM parser.
  const size_t klen = strnlen(key_pem, key_len);
  do {
    if ((ret = mbedtls_mpi_read_string(&serial, 10, digits)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_mpi_read_string returned -0x%04x - %s\n\n", -ret,
               err_text(ret, etext, sizeof etext));
      break;
    }
    // strnlen gives key_len when it finds no zero, and that case is refused before the parser
    // runs. Otherwise klen + 1 takes in the zero, which mbedtls needs to recognise PEM.
    if (klen >= static_cast<size_t>(key_len) ||
        (ret = mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(key_pem), klen + 1,
                                    nullptr, 0)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_pk_parse_keyfile returned -x%02x - %s\n\n", -ret,
               err_text(ret, etext, sizeof etext));
      break;
    }
    // crt keeps a pointer to key, not a copy, so key must stay alive until the PEM has been
    // written.
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    if ((ret = mbedtls_x509write_crt_set_subject_name(&crt, kSubject)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_x509write_crt_set_subject_name returned -0x%04x - %s\n\n",
               -ret, err_text(ret, etext, sizeof etext));
      break;
    }
    if ((ret = mbedtls_x509write_crt_set_issuer_name(&crt, kSubject)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_x509write_crt_set_issuer_name returned -0x%04x - %s\n\n",
               -ret, err_text(ret, etext, sizeof etext));
      break;
    }
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    if ((ret = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_x509write_crt_set_serial returned -0x%04x - %s\n\n", -ret,
               err_text(ret, etext, sizeof etext));
      break;
    }
    if ((ret = mbedtls_x509write_crt_set_validity(&crt, kNotBefore, kNotAfter)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_x509write_crt_set_validity returned -0x%04x - %s\n\n", -ret,
               err_text(ret, etext, sizeof etext));
      break;
    }
    memset(buf, 0, *len);
    if ((ret = mbedtls_x509write_crt_pem(&crt, reinterpret_cast<unsigned char*>(buf), *len,
                                         mbedtls_ctr_drbg_random, &drbg.ctr)) != 0) {
      P2P_LOGE(" failed\n  !  mbedtls_x509write_crt_pem returned -0x%04x - %s\n\n", -ret,
               err_text(ret, etext, sizeof etext));
      break;
    }
    *len = static_cast<int>(strlen(buf)) + 1;
    P2P_LOGD("cert:\n%s\n", buf);
    result = 0;
  } while (false);
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  return result;
}

// Writes the digest name, a space and colon-separated hex. For sha-256 that is 7 + 1 + 95
// characters and a zero, so size must be at least 104.
int misc_cert_fingerprint(const char* md_name, const char* cert_pem, int cert_len, char* out,
                          size_t size) {
  const MdName* md = nullptr;
  for (const auto& m : kMds)
    if (md_name && strcmp(md_name, m.name) == 0) md = &m;
  if (!md) {
    P2P_LOGE("calculate cert fingerprint: invalid md type\n");
    return -1;
  }
  if (!cert_pem || cert_len <= 0 || !out) return -1;
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  const size_t clen = strnlen(cert_pem, cert_len);
  // mbedtls returns a positive count when some certificates in the text fail to parse, so a
  // non-zero result of either sign is refused.
  if (clen >= static_cast<size_t>(cert_len) ||
      mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(cert_pem), clen + 1) !=
          0) {
    P2P_LOGE("calculate cert fingerprint: parse crt\n");
    mbedtls_x509_crt_free(&crt);
    return -1;
  }
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md->type);
  unsigned char digest[64];
  // The hash covers the DER bytes of the first certificate, not its PEM text. Those bytes belong
  // to crt, so the digest is taken before crt is freed.
  const int ret = mbedtls_md(info, crt.raw.p, crt.raw.len, digest);
  const size_t dlen = mbedtls_md_get_size(info);
  mbedtls_x509_crt_free(&crt);
  if (ret != 0) return -1;
  const size_t name_len = strlen(md->name);
  if (size < name_len + 2) {
    P2P_LOGE("calculate cert fingerprint: hex to string\n");
    return -1;
  }
  memcpy(out, md->name, name_len);
  out[name_len] = ' ';
  if (misc_bytes_to_hex(out + name_len + 1, size - name_len - 1, digest, dlen, ":") < 0) {
    P2P_LOGE("calculate cert fingerprint: hex to string\n");
    return -1;
  }
  return 0;
}
