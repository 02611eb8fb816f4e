// Random bytes from the kernel (getrandom) and HMAC-SHA256 from the system's libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include "os/crypto.h"

namespace qbx::os {

bool RandomBytes(void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  // getrandom may deliver fewer bytes than asked for, so each round moves on by what came: of 300
  // bytes, a first call giving 256 leaves 44 for the next.
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything; the same request is repeated
      // with `bytes` and `size` unchanged.
      if (errno == EINTR) continue;
      return false;
    }
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::string HmacSha256(const std::string& key, const std::string& message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &size) == nullptr ||
      size != kHmacSha256Size) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qbx::os
