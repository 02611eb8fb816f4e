// The TLS streams under Wine: a handshake between two threads over an in-memory pipe, bytes both
// ways, and a certificate from another CA refused. Shows that the Windows build of the TLS library
// finds its random numbers, its clock and its files. Run as: qbx_tls_smoke CERT_DIR
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "net/tls_stream.h"

namespace {

using qbx::net::NetError;
using qbx::net::Stream;

// One direction of the pipe.
struct Channel {
  // Guards bytes and closed. Both are changed with it held and ready is notified before it is
  // released, so a reader waiting on ready cannot miss a change.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<char> bytes;
  bool closed = false;
};

// The two ends share the same two channels in opposite order, so what one writes the other reads.
// Shared ownership keeps a channel alive for the end that outlasts its peer.
class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::string name)
      : in_(std::move(in)), out_(std::move(out)), name_(std::move(name)) {}
  // Closes only the outgoing direction. The peer can still drain the bytes already queued; after
  // that its ReadSome returns 0 at once instead of waiting for its time limit.
  ~PipeEnd() override {
    std::lock_guard<std::mutex> lock(out_->mutex);
    out_->closed = true;
    out_->ready.notify_all();
  }
  void WriteAll(const void* data, size_t size) override {
    std::lock_guard<std::mutex> lock(out_->mutex);
    const char* bytes = static_cast<const char*>(data);
    out_->bytes.insert(out_->bytes.end(), bytes, bytes + size);
    out_->ready.notify_all();
  }
  // Returns what is queued, up to size, without waiting for the rest: 5 queued bytes and a size of
  // 64 give 5. A result of 0 for a nonzero size means the channel is closed and drained.
  size_t ReadSome(void* data, size_t size) override {
    std::unique_lock<std::mutex> lock(in_->mutex);
    // A limit of zero or less becomes 60 s, not an endless wait, so a stuck handshake ends in an
    // error.
    const auto wait = std::chrono::milliseconds(timeout_ms_ > 0 ? timeout_ms_ : 60000);
    // The predicate is tested before the first wait, so bytes that arrived earlier are found, and
    // again after each wakeup, so a spurious one is ignored.
    if (!in_->ready.wait_for(lock, wait, [&] { return !in_->bytes.empty() || in_->closed; })) {
      throw NetError(name_ + ": read timed out");
    }
    size_t done = 0;
    char* bytes = static_cast<char*>(data);
    while (done < size && !in_->bytes.empty()) {
      bytes[done++] = in_->bytes.front();
      in_->bytes.pop_front();
    }
    return done;
  }
  void SetTimeout(int timeout_ms) override { timeout_ms_ = timeout_ms; }
  void SetKeepAlive(int) override {}
  std::string PeerAddress() const override { return name_; }

 private:
  std::shared_ptr<Channel> in_, out_;
  std::string name_;
  int timeout_ms_ = 5000;
};

// The client's stream, or its error as text.
std::string Handshake(const std::string& dir, const std::string& server, std::string* echoed) {
  auto to_server = std::make_shared<Channel>();
  auto to_client = std::make_shared<Channel>();
  auto client_end = std::make_unique<PipeEnd>(to_client, to_server, "server.test:6471");
  auto server_end = std::make_unique<PipeEnd>(to_server, to_client, "client.test:50000");
  qbx::net::TlsServerContext context(dir + "/" + server + ".pem", dir + "/" + server + ".key");
  std::thread server_thread([&] {
    // An exception leaving the thread function would end the process. When the client refuses the
    // certificate, a server error may follow; only the client's error is reported.
    try {
      std::unique_ptr<Stream> tls = context.Accept(std::move(server_end), 5000);
      char buffer[64];
      const size_t got = tls->ReadSome(buffer, sizeof buffer);
      tls->WriteAll(buffer, got);
    } catch (const NetError&) {
    }
  });
  std::string error;
  try {
    std::unique_ptr<Stream> tls =
        qbx::net::TlsConnect(std::move(client_end), "localhost", dir + "/ca.pem", 5000);
    tls->WriteAll("hello", 5);
    char buffer[64];
    echoed->assign(buffer, tls->ReadSome(buffer, sizeof buffer));
  } catch (const NetError& e) {
    error = e.what();
  }
  // The thread uses context and server_end by reference, so it must finish before they go out of
  // scope.
  server_thread.join();
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qbx_tls_smoke CERT_DIR\n");
    return 2;
  }
  int failures = 0;
  std::string echoed;
  std::string error = Handshake(argv[1], "localhost", &echoed);
  if (!error.empty() || echoed != "hello") {
    std::fprintf(stderr, "good handshake failed: %s (echo \"%s\")\n", error.c_str(),
                 echoed.c_str());
    ++failures;
  }
  error = Handshake(argv[1], "other_ca_localhost", &echoed);
  // An empty error, meaning the handshake went through, fails here too, as does a refusal for some
  // other reason such as a time limit.
  if (error.find("not signed by a CA trusted") == std::string::npos) {
    std::fprintf(stderr, "a certificate from another CA was not refused as such: %s\n",
                 error.c_str());
    ++failures;
  }
  if (failures == 0) std::printf("TLS under Wine: handshake, echo and refusal as expected\n");
  return failures == 0 ? 0 : 1;
}
