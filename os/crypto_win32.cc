// Random bytes and HMAC-SHA256 from Windows' CNG API (bcrypt.dll).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// After windows.h, whose types it uses.
#include <bcrypt.h>

#include "os/crypto.h"

namespace qbx::os {

bool RandomBytes(void* data, size_t size) {
  // The null algorithm handle is allowed only together with the system-preferred flag. Zero is the
  // status for success.
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(data), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::string HmacSha256(const std::string& key, const std::string& message) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // The HMAC flag makes this a keyed provider, so the hash created from it takes `key` as its
  // secret.
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
    return "";
  }
  // Stays empty until the digest is finished, so a failure in any later step still runs the
  // cleanup and returns "".
  std::string out;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[kHmacSha256Size];
  // With no buffer given for the hash object, CNG allocates it itself and BCryptDestroyHash frees
  // it. The const_casts are there because the API's parameters are not const.
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0,
                       reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                       static_cast<ULONG>(key.size()), 0) == 0) {
    if (BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                       static_cast<ULONG>(message.size()), 0) == 0 &&
        BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
      out.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    BCryptDestroyHash(hash);
  }
  // Closed last, since the hash was created from this provider.
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return out;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Collects the differing bits of every byte pair, with no early exit: 'a' against 'c' leaves 2
  // set to the end. volatile keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace qbx::os
