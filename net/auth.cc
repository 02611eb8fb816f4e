// Key files and the challenge and response over them.
#include "net/auth.h"

#include <fstream>

#include "net/protocol.h"
#include "net/stream.h"
#include "os/crypto.h"

namespace qbx::net {
namespace {

constexpr char kProofLabel[] = "qbxd key proof 1\n";

std::string RandomText(size_t size) {
  std::string bytes(size, '\0');
  if (!os::RandomBytes(&bytes[0], size)) throw NetError("the system gave no random bytes");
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
  return os::HmacSha256(key, kProofLabel + nonce);
}

bool CheckKeyProof(const std::string& key, const std::string& nonce, const std::string& proof) {
  const std::string expected = KeyProof(key, nonce);
  return !expected.empty() && os::ConstantTimeEqual(expected, proof);
}

}  // namespace qbx::net
