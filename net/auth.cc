// Key files and the challenge and response over them, with the TLS library's HMAC-SHA256 and its
// random generator seeded from the system's entropy source.
#include "net/auth.h"

#include <fstream>

// This one header of the library lacks the C++ guard the others have.
extern "C" {
#include "mbedtls/constant_time.h"
}
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/md.h"
#include "net/protocol.h"
#include "net/stream.h"

namespace qbx::net {
namespace {

constexpr char kProofLabel[] = "qbxd key proof 1\n";

// `size` bytes from a generator of their own, so that threads never share one. Keys and nonces are
// made once per key file or connection, so the seeding costs nothing that matters.
std::string RandomText(size_t size) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context generator;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&generator);
  std::string bytes(size, '\0');
  static const unsigned char kPersonal[] = "qbx auth";
  const bool made =
      mbedtls_ctr_drbg_seed(&generator, mbedtls_entropy_func, &entropy, kPersonal,
                            sizeof kPersonal - 1) == 0 &&
      mbedtls_ctr_drbg_random(&generator, reinterpret_cast<unsigned char*>(&bytes[0]), size) == 0;
  mbedtls_ctr_drbg_free(&generator);
  mbedtls_entropy_free(&entropy);
  if (!made) throw NetError("the system gave no random bytes");
  return bytes;
}

}  // namespace

std::string ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string key;
  if (!in || !std::getline(in, key)) throw NetError("the key file \"" + path + "\" cannot be read");
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.size() < kMinKeyLength) {
    throw NetError("the key in \"" + path + "\" is shorter than " + std::to_string(kMinKeyLength) +
                   " characters");
  }
  return key;
}

std::string NewKey() {
  static const char kHex[] = "0123456789abcdef";
  const std::string bytes = RandomText(32);
  std::string text;
  for (char c : bytes) {
    text += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
    text += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

std::string NewNonce() { return RandomText(kNonceSize); }

std::string KeyProof(const std::string& key, const std::string& nonce) {
  const std::string message = kProofLabel + nonce;
  unsigned char proof[kKeyProofSize];
  if (mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                      reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                      proof) != 0) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(proof), sizeof proof);
}

bool CheckKeyProof(const std::string& key, const std::string& nonce, const std::string& proof) {
  const std::string expected = KeyProof(key, nonce);
  // The time taken depends on the sizes only, never on where the bytes first differ.
  return expected.size() == kKeyProofSize && proof.size() == kKeyProofSize &&
         mbedtls_ct_memcmp(expected.data(), proof.data(), kKeyProofSize) == 0;
}

}  // namespace qbx::net
