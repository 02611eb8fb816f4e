// The cost of TLS on a small request and answer: round trips of a 64-byte request and a 512-byte
// answer over a loopback TCP connection, plain and inside TLS (after the handshake), and the time
// of the handshake alone. Run through bench/tls_bench.sh, which makes the certificates.
//   qbx_tls_bench CERT_DIR [ROUND_TRIPS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "net/tls_stream.h"
#include "tests/unit/stream_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
using qbx::net::Stream;

// The client thread and the answering thread both use these sizes, and neither sends a length.
// Each end must therefore read exactly what the other writes, or both would wait forever.
constexpr size_t kRequestSize = 64;
constexpr size_t kAnswerSize = 512;

// ReadSome may hand over less than was asked for, so the reads are added up until the message is
// whole: a 512-byte answer that arrives as 300 and then 212 bytes takes two passes. A read of 0
// bytes means the peer has ended the stream, and throwing then keeps the loop from spinning.
void ReadExactly(Stream& stream, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t got = stream.ReadSome(data + done, size - done);
    if (got == 0) throw qbx::net::NetError("closed early");
    done += got;
  }
}

// Microseconds per round trip over the pair.
double RoundTrips(Stream& client, Stream& server, int count) {
  // The server end needs a thread of its own because both ends block while they read. It must
  // answer exactly count times, or the join below would not return.
  std::thread answerer([&] {
    char request[kRequestSize], answer[kAnswerSize] = {};
    for (int i = 0; i < count; ++i) {
      ReadExactly(server, request, sizeof request);
      server.WriteAll(answer, sizeof answer);
    }
  });
  char request[kRequestSize] = {}, answer[kAnswerSize];
  // The clock starts once the answering thread has been created and stops before it is joined, so
  // the division covers the exchanges: 0.5 s over 20000 round trips gives 25 us.
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    client.WriteAll(request, sizeof request);
    ReadExactly(client, answer, sizeof answer);
  }
  const auto elapsed = Clock::now() - start;
  answerer.join();
  return std::chrono::duration<double, std::micro>(elapsed).count() / count;
}

struct TlsPair {
  std::unique_ptr<Stream> client, server;
};

TlsPair Handshake(const qbx::net::TlsServerContext& context, const std::string& ca) {
  qbx::test::StreamPair pair = qbx::test::LoopbackPair();
  TlsPair tls;
  // Accept and TlsConnect each wait for messages from the other, so they have to run at the same
  // time. The thread writes tls.server, which may be read only after the join.
  std::thread server([&] { tls.server = context.Accept(std::move(pair.server)); });
  tls.client = qbx::net::TlsConnect(std::move(pair.client), "localhost", ca);
  server.join();
  return tls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qbx_tls_bench CERT_DIR [ROUND_TRIPS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  try {
    // The certificate and key are loaded once, before the clock starts, and the context then
    // serves every handshake.
    qbx::net::TlsServerContext context(dir + "/localhost.pem", dir + "/localhost.key");
    const std::string ca = dir + "/ca.pem";

    constexpr int kHandshakes = 50;
    const auto start = Clock::now();
    // Each pass also opens a loopback pair, starts a thread and destroys the finished streams, so
    // the mean includes those costs.
    for (int i = 0; i < kHandshakes; ++i) Handshake(context, ca);
    const double handshake_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kHandshakes;

    qbx::test::StreamPair plain = qbx::test::LoopbackPair();
    const double plain_us = RoundTrips(*plain.client, *plain.server, count);
    TlsPair tls = Handshake(context, ca);
    const double tls_us = RoundTrips(*tls.client, *tls.server, count);

    std::printf("round trip (%zu-byte request, %zu-byte answer), over %d round trips:\n",
                kRequestSize, kAnswerSize, count);
    std::printf("  plain TCP  %8.1f us\n  TLS        %8.1f us   (%.2fx plain)\n", plain_us, tls_us,
                tls_us / plain_us);
    std::printf("handshake (P-256 certificate, loopback, both ends): %.0f us\n", handshake_us);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qbx_tls_bench: %s\n", error.what());
    return 1;
  }
}
