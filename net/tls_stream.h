// TLS on top of any Stream, for the Internet server type: the client end verifies the server's
// certificate chain against a CA file and the server's host name (always; there is no switch that
// turns it off), the server end presents a certificate and its key. TLS 1.2 or newer only.
// Every failure is a NetError whose text names the peer's address and says why in plain words.
#ifndef QBX_NET_TLS_STREAM_H_
#define QBX_NET_TLS_STREAM_H_

#include <memory>
#include <string>

#include "net/stream.h"

namespace qbx::net {

// How long a handshake may take from its first byte to its last, unless the caller says otherwise.
constexpr int kTlsHandshakeTimeoutMs = 10000;

// Runs the client handshake over `inner` and returns the encrypted stream. The server must present
// a certificate that chains to one in `ca_file` (PEM, one or more certificates), is valid today,
// and names `host_name` (a DNS name, matched against the certificate's names). The returned stream
// starts with `handshake_timeout_ms` as its timeout.
// Throws NetError: the CA file cannot be read, the handshake fails or takes longer than
// `handshake_timeout_ms`, the certificate is untrusted, expired or for another name, or the server
// does not speak TLS.
std::unique_ptr<Stream> TlsConnect(std::unique_ptr<Stream> inner, const std::string& host_name,
                                   const std::string& ca_file,
                                   int handshake_timeout_ms = kTlsHandshakeTimeoutMs);

// The server end: a certificate chain and its private key, read once, checked to belong together,
// and used for every connection. Accept may be called from several threads at once.
class TlsServerContext {
 public:
  // Reads `cert_file` (PEM, the server's certificate first, then any intermediate ones) and
  // `key_file` (PEM, unencrypted). Throws NetError naming the file: unreadable, not PEM, a key that
  // does not match the certificate, or, on POSIX, a key file that other users may read.
  TlsServerContext(const std::string& cert_file, const std::string& key_file);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // Runs the server handshake over `inner`, giving up after `handshake_timeout_ms`, and returns
  // the encrypted stream (its timeout starts at `handshake_timeout_ms`). Throws NetError naming the
  // client's address: a handshake that fails or times out, or a client that speaks plain text.
  std::unique_ptr<Stream> Accept(std::unique_ptr<Stream> inner,
                                 int handshake_timeout_ms = kTlsHandshakeTimeoutMs) const;

 private:
  std::string cert_pem_;  // both with their terminating NUL, as the parser wants PEM
  std::string key_pem_;
};

}  // namespace qbx::net

#endif  // QBX_NET_TLS_STREAM_H_
