// The shared key of a server and its clients, and the proof of it: the server sends a random
// nonce, the client answers with HMAC-SHA256(key, label + nonce). The key itself never travels.
#ifndef QBX_NET_AUTH_H_
#define QBX_NET_AUTH_H_

#include <string>

namespace qbx::net {

constexpr size_t kMinKeyLength = 32;

// The key in the file at `path`: its first line, without the line end. Throws NetError naming the
// file when it cannot be read or the key is shorter than kMinKeyLength.
std::string ReadKeyFile(const std::string& path);

// A fresh random key text (64 hexadecimal digits). Throws NetError when the system has no random
// bytes to give.
std::string NewKey();

// A fresh nonce of kNonceSize random bytes. Throws NetError as NewKey does.
std::string NewNonce();

// The proof of `key` for `nonce`.
std::string KeyProof(const std::string& key, const std::string& nonce);

// True when `proof` proves `key` for `nonce` (compared in constant time).
bool CheckKeyProof(const std::string& key, const std::string& nonce, const std::string& proof);

}  // namespace qbx::net

#endif  // QBX_NET_AUTH_H_
