// The two cryptographic primitives the server's authentication needs, from the platform's own
// well-kept implementations (the system's cryptographic library on Linux, the CNG API on
// Windows): random bytes fit for keys and nonces, and HMAC-SHA256.
#ifndef QBX_OS_CRYPTO_H_
#define QBX_OS_CRYPTO_H_

#include <cstddef>
#include <string>

namespace qbx::os {

constexpr size_t kHmacSha256Size = 32;

// Fills `data` with `size` random bytes from the system's generator. Returns false when it failed.
bool RandomBytes(void* data, size_t size);

// HMAC-SHA256 of `message` under `key`: 32 bytes, or "" when the platform failed to compute it.
std::string HmacSha256(const std::string& key, const std::string& message);

// True when `a` and `b` are equal, in a time that depends on their sizes only.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

}  // namespace qbx::os

#endif  // QBX_OS_CRYPTO_H_
