// TLS streams over any Stream, built on the TLS library's record layer: the library reads and
// writes through two callbacks that call the inner stream, and our code turns the library's result
// codes and certificate verification flags into texts that say what went wrong.
#include "net/tls_stream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/error.h"
#include "mbedtls/pk.h"
#include "mbedtls/platform_util.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "os/os.h"
#include "os/process.h"

namespace qbx::net {
namespace {

using Clock = std::chrono::steady_clock;

// The first byte of every TLS record is its content type: change_cipher_spec, alert, handshake or
// application_data. Anything else at the start of a conversation is not TLS.
bool IsTlsRecordType(unsigned char byte) { return byte >= 20 && byte <= 23; }

std::string LibraryText(int code) {
  char text[160];
  mbedtls_strerror(code, text, sizeof text);
  return text;
}

// The whole file, with a NUL after it (the PEM parser wants one). Throws NetError.
std::string ReadPemFile(const std::string& path, const char* what) {
  std::ifstream in(os::NativePath(path), std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    throw NetError(std::string("cannot read the ") + what + " file \"" + path + "\"");
  }
  std::string pem = content.str();
  pem.push_back('\0');
  return pem;
}

// The reasons a certificate chain was refused, most telling first.
std::string VerifyFailureText(uint32_t flags, const std::string& host_name,
                              const std::string& ca_file) {
  std::vector<std::string> reasons;
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    reasons.push_back("the server's certificate is not signed by a CA trusted in \"" + ca_file +
                      "\" (untrusted certificate)");
  }
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) {
    reasons.push_back("the server's certificate has expired");
  }
  if (flags & MBEDTLS_X509_BADCERT_FUTURE) {
    reasons.push_back("the server's certificate is not valid yet");
  }
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
    reasons.push_back("the server's certificate is not for the host name \"" + host_name +
                      "\" (host name mismatch)");
  }
  const uint32_t told = MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_EXPIRED |
                        MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_CN_MISMATCH;
  if ((flags & ~told) != 0 || reasons.empty()) {
    char info[512];
    const int length = mbedtls_x509_crt_verify_info(info, sizeof info, "", flags & ~told);
    std::string text = length > 0 ? std::string(info, static_cast<size_t>(length)) : "";
    std::replace(text.begin(), text.end(), '\n', ';');
    while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
    reasons.push_back("the server's certificate was refused" +
                      (text.empty() ? std::string() : " (" + text + ")"));
  }
  std::string joined;
  for (const std::string& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
  return joined;
}

// One TLS connection: the library's state for it and the inner stream beneath. Never moves (the
// library keeps pointers into it).
class TlsStream : public Stream {
 public:
  enum class Side { kClient, kServer };

  TlsStream(std::unique_ptr<Stream> inner, Side side, int handshake_timeout_ms)
      : inner_(std::move(inner)),
        side_(side),
        peer_(inner_->PeerAddress()),
        timeout_ms_(handshake_timeout_ms) {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ctr_drbg_init(&random_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_x509_crt_init(&certificates_);
    mbedtls_pk_init(&key_);
  }

  ~TlsStream() override {
    if (established_) {
      // Tell the peer the stream ends here; a peer already gone is no failure of ours.
      try {
        inner_->SetTimeout(std::min(timeout_ms_ > 0 ? timeout_ms_ : 1000, 1000));
        mbedtls_ssl_close_notify(&ssl_);
      } catch (...) {
      }
    }
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&random_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_x509_crt_free(&certificates_);
    mbedtls_pk_free(&key_);
  }

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Client side. Throws NetError.
  void Connect(const std::string& host_name, const std::string& ca_file) {
    if (host_name.empty()) Fail("no host name to verify the server's certificate against");
    const std::string ca_pem = ReadPemFile(ca_file, "CA");
    const int parsed = mbedtls_x509_crt_parse(
        &certificates_, reinterpret_cast<const unsigned char*>(ca_pem.data()), ca_pem.size());
    if (parsed != 0) {
      Fail("the CA file \"" + ca_file + "\" does not hold PEM certificates only" +
           (parsed < 0 ? " (" + LibraryText(parsed) + ")" : ""));
    }
    Configure(MBEDTLS_SSL_IS_CLIENT);
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&config_, &certificates_, nullptr);
    Setup();
    // Sets both the name sent to the server and the name its certificate must carry.
    Check(mbedtls_ssl_set_hostname(&ssl_, host_name.c_str()), "cannot use the host name");
    Handshake(host_name, ca_file);
  }

  // Server side. Throws NetError.
  void Accept(const std::string& cert_pem, const std::string& key_pem) {
    Check(mbedtls_x509_crt_parse(&certificates_,
                                 reinterpret_cast<const unsigned char*>(cert_pem.data()),
                                 cert_pem.size()),
          "cannot load the server certificate");
    Check(mbedtls_pk_parse_key(&key_, reinterpret_cast<const unsigned char*>(key_pem.data()),
                               key_pem.size(), nullptr, 0),
          "cannot load the server key");
    Configure(MBEDTLS_SSL_IS_SERVER);
    // Clients prove who they are inside the protocol, not with certificates.
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_NONE);
    Check(mbedtls_ssl_conf_own_cert(&config_, &certificates_, &key_),
          "cannot use the server certificate");
    Setup();
    Handshake("", "");
  }

  void WriteAll(const void* data, size_t size) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Each pass writes at least one byte or fails, so the loop ends.
    while (size > 0) {
      const int written = mbedtls_ssl_write(&ssl_, bytes, size);
      if (written == MBEDTLS_ERR_SSL_WANT_READ || written == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (written <= 0) IoFailure("write", written);
      bytes += written;
      size -= static_cast<size_t>(written);
    }
  }

  size_t ReadSome(void* data, size_t size) override {
    if (size == 0) return 0;
    const size_t wanted = std::min<size_t>(size, INT_MAX);
    for (;;) {
      const int read = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(data), wanted);
      if (read > 0) return static_cast<size_t>(read);
      // A record that carried no data (or a handshake message after the handshake): read again.
      if (read == MBEDTLS_ERR_SSL_WANT_READ || read == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      // The peer ended TLS in order, or closed the socket; the framing above sees a cut frame.
      if (read == 0 || read == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ||
          read == MBEDTLS_ERR_SSL_CONN_EOF) {
        established_ = false;
        return 0;
      }
      IoFailure("read", read);
    }
  }

  void SetTimeout(int timeout_ms) override {
    timeout_ms_ = timeout_ms;
    inner_->SetTimeout(timeout_ms);
  }

  void SetKeepAlive(int dead_after_ms) override { inner_->SetKeepAlive(dead_after_ms); }

  // Bytes the library has decrypted already are there without any wait on the socket.
  bool WaitReadable(int wait_ms) override {
    return mbedtls_ssl_get_bytes_avail(&ssl_) > 0 || inner_->WaitReadable(wait_ms);
  }

  // A close of the connection beneath ends this one too, whatever records came before it.
  bool PeerGone() override { return inner_->PeerGone(); }

  std::string PeerAddress() const override { return peer_; }

 private:
  void Configure(int endpoint) {
    Check(mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0),
          "no random numbers from the system");
    Check(mbedtls_ssl_config_defaults(&config_, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT),
          "cannot set up TLS");
    mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
    // Forward-secret key exchanges with authenticated encryption only, whatever else the library
    // was built with: the Linux build links the system's library, which offers more.
    static const int kSuites[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                                  MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                                  MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
                                  MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
                                  MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
                                  MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
                                  0};
    mbedtls_ssl_conf_ciphersuites(&config_, kSuites);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
  }

  void Setup() {
    Check(mbedtls_ssl_setup(&ssl_, &config_), "cannot set up TLS");
    mbedtls_ssl_set_bio(&ssl_, this, &TlsStream::Send, &TlsStream::Receive, nullptr);
  }

  void Handshake(const std::string& host_name, const std::string& ca_file) {
    deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms_);
    handshaking_ = true;
    int result = 0;
    // Every pass does I/O bounded by the deadline, and the deadline is checked on each.
    while ((result = mbedtls_ssl_handshake(&ssl_)) != 0) {
      if ((result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) ||
          Clock::now() >= deadline_) {
        break;
      }
    }
    handshaking_ = false;
    if (result != 0) Fail(HandshakeFailureText(result, host_name, ca_file));
    established_ = true;
    inner_->SetTimeout(timeout_ms_);
  }

  std::string HandshakeFailureText(int result, const std::string& host_name,
                                   const std::string& ca_file) {
    const bool client = side_ == Side::kClient;
    const char* peer = client ? "the server" : "the client";
    if (got_first_byte_ && !IsTlsRecordType(first_byte_)) {
      return client ? "the server answered in plain text, not TLS (is it the plain remote port?)"
                    : "the client spoke plain text, not TLS";
    }
    if (result == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
      return VerifyFailureText(mbedtls_ssl_get_verify_result(&ssl_), host_name, ca_file);
    }
    if (Clock::now() >= deadline_ || timed_out_) {
      return "the handshake did not finish within " + std::to_string(timeout_ms_) + " ms";
    }
    if (io_error_) {
      try {
        std::rethrow_exception(io_error_);
      } catch (const std::exception& error) {
        return error.what();
      }
    }
    if (result == MBEDTLS_ERR_SSL_CONN_EOF) {
      return std::string(peer) + " closed the connection during the handshake";
    }
    if (result == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
      return std::string(peer) + " ended the handshake with an alert" +
             (client ? "" : " (it may not trust this server's certificate)");
    }
    return "handshake failed (" + LibraryText(result) + ")";
  }

  // Before each read or write of the handshake, the inner stream waits at most until the deadline.
  void ApplyDeadline() {
    if (!handshaking_) return;
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) {
      timed_out_ = true;
      throw NetError(peer_ + ": handshake deadline passed");
    }
    // Rounded up and one more, so that a wait that runs out lies past the deadline.
    const long long left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count() + 1;
    inner_->SetTimeout(static_cast<int>(std::min<long long>(left_ms, INT_MAX)));
  }

  // The callbacks run inside the library's C code: no exception may pass them. They keep the
  // inner stream's failure for the caller and return an error code instead.
  static int Send(void* context, const unsigned char* data, size_t size) {
    auto* self = static_cast<TlsStream*>(context);
    try {
      self->ApplyDeadline();
      const size_t chunk = std::min<size_t>(size, INT_MAX);
      self->inner_->WriteAll(data, chunk);
      return static_cast<int>(chunk);
    } catch (...) {
      self->NoteIoFailure();
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
  }

  static int Receive(void* context, unsigned char* data, size_t size) {
    auto* self = static_cast<TlsStream*>(context);
    try {
      self->ApplyDeadline();
      const size_t read = self->inner_->ReadSome(data, std::min<size_t>(size, INT_MAX));
      if (read > 0 && !self->got_first_byte_) {
        self->got_first_byte_ = true;
        self->first_byte_ = data[0];
      }
      return static_cast<int>(read);
    } catch (...) {
      self->NoteIoFailure();
      return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
  }

  void NoteIoFailure() {
    io_error_ = std::current_exception();
    if (handshaking_ && Clock::now() >= deadline_) timed_out_ = true;
  }

  [[noreturn]] void IoFailure(const char* what, int result) {
    established_ = false;
    if (io_error_) {
      std::exception_ptr error = std::exchange(io_error_, nullptr);
      std::rethrow_exception(error);
    }
    throw NetError("TLS " + std::string(what) + " failed on the connection with " + peer_ + " (" +
                   LibraryText(result) + ")");
  }

  [[noreturn]] void Fail(const std::string& reason) {
    if (side_ == Side::kClient) {
      throw NetError("TLS connection to " + peer_ + " failed: " + reason);
    }
    throw NetError("TLS handshake with client " + peer_ + " failed: " + reason);
  }

  void Check(int result, const char* what) {
    if (result != 0) Fail(std::string(what) + " (" + LibraryText(result) + ")");
  }

  std::unique_ptr<Stream> inner_;
  const Side side_;
  const std::string peer_;
  int timeout_ms_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config config_;
  mbedtls_ctr_drbg_context random_;
  mbedtls_entropy_context entropy_;
  mbedtls_x509_crt certificates_;  // the trusted CAs (client) or our own chain (server)
  mbedtls_pk_context key_;         // server only
  Clock::time_point deadline_;
  bool handshaking_ = false;
  bool established_ = false;
  bool timed_out_ = false;
  bool got_first_byte_ = false;
  unsigned char first_byte_ = 0;
  std::exception_ptr io_error_;
};

}  // namespace

std::unique_ptr<Stream> TlsConnect(std::unique_ptr<Stream> inner, const std::string& host_name,
                                   const std::string& ca_file, int handshake_timeout_ms) {
  auto stream =
      std::make_unique<TlsStream>(std::move(inner), TlsStream::Side::kClient, handshake_timeout_ms);
  stream->Connect(host_name, ca_file);
  return stream;
}

TlsServerContext::TlsServerContext(const std::string& cert_file, const std::string& key_file) {
  cert_pem_ = ReadPemFile(cert_file, "certificate");
  key_pem_ = ReadPemFile(key_file, "key");
  const os::Status refused = os::CheckPrivateFile(key_file);
  if (!refused.ok()) {
    mbedtls_platform_zeroize(key_pem_.data(), key_pem_.size());
    throw NetError("refusing the key file \"" + key_file + "\": " + refused.message());
  }
  // Parse both once here, so a bad file is reported at start-up and not on the first client.
  mbedtls_x509_crt chain;
  mbedtls_pk_context key;
  mbedtls_x509_crt_init(&chain);
  mbedtls_pk_init(&key);
  std::string failure;
  int result = mbedtls_x509_crt_parse(
      &chain, reinterpret_cast<const unsigned char*>(cert_pem_.data()), cert_pem_.size());
  if (result != 0) {
    failure = "the certificate file \"" + cert_file + "\" does not hold PEM certificates only" +
              (result < 0 ? " (" + LibraryText(result) + ")" : "");
  } else if ((result = mbedtls_pk_parse_key(&key,
                                            reinterpret_cast<const unsigned char*>(key_pem_.data()),
                                            key_pem_.size(), nullptr, 0)) != 0) {
    failure = "the key file \"" + key_file + "\" does not hold an unencrypted PEM private key (" +
              LibraryText(result) + ")";
  } else if (mbedtls_pk_check_pair(&chain.pk, &key) != 0) {
    failure = "the key in \"" + key_file + "\" does not belong to the certificate in \"" +
              cert_file + "\"";
  }
  mbedtls_x509_crt_free(&chain);
  mbedtls_pk_free(&key);
  if (!failure.empty()) {
    mbedtls_platform_zeroize(key_pem_.data(), key_pem_.size());
    throw NetError(failure);
  }
}

TlsServerContext::~TlsServerContext() {
  mbedtls_platform_zeroize(key_pem_.data(), key_pem_.size());
}

std::unique_ptr<Stream> TlsServerContext::Accept(std::unique_ptr<Stream> inner,
                                                 int handshake_timeout_ms) const {
  auto stream =
      std::make_unique<TlsStream>(std::move(inner), TlsStream::Side::kServer, handshake_timeout_ms);
  stream->Accept(cert_pem_, key_pem_);
  return stream;
}

}  // namespace qbx::net
