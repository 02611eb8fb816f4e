// TLS streams over real loopback sockets, with certificates made by openssl for each run: a good
// handshake carries bytes both ways; an untrusted, expired or misnamed certificate, a peer speaking
// plain text, a silent peer and bad server files are each refused with a text that says so.
#include "net/tls_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/unit/stream_pair.h"
#include "tests/unit/test_support.h"

namespace qbx::net {
namespace {

using test::LoopbackPair;
using test::StreamPair;
using test::TempDir;

// Sets TlsConnect and TlsServerContext::Accept against each other, or one of them against a raw
// peer, over loopback socket pairs, and checks the bytes carried or the error text. A handshake
// needs both ends active at once, so one end runs on a thread, which is joined before its results
// are read. The fixture's Run does this for complete handshakes and gives each side's stream or
// error. ReadExactly returns fewer bytes than asked only when the stream ends, so a short read
// shows up as a failed comparison.
std::string ReadExactly(Stream& stream, size_t size) {
  std::string data(size, '\0');
  size_t done = 0;
  while (done < size) {
    const size_t got = stream.ReadSome(&data[done], size - done);
    if (got == 0) break;
    done += got;
  }
  data.resize(done);
  return data;
}

// Reads and drops bytes until the peer closes or `timeout_ms` passes without any.
void ReadUntilClosed(Stream& stream, int timeout_ms) {
  stream.SetTimeout(timeout_ms);
  char buffer[4096];
  // A NetError is a normal end here. This runs on peer threads, where an exception that escaped
  // would terminate the whole test program.
  try {
    while (stream.ReadSome(buffer, sizeof buffer) > 0) {
    }
  } catch (const NetError&) {
  }
}

class TlsStreamTest : public ::testing::Test {
 protected:
  static std::string File(const std::string& name) { return test::TestCertificates() + "/" + name; }

  // Both ends of one handshake: the server's Accept on a thread, TlsConnect here. Each side's
  // stream, or its error text.
  struct Handshake {
    // After Run, each side has either its stream or its error text set.
    std::unique_ptr<Stream> client, server;
    std::string client_error, server_error;
  };
  // server_name is the base name of a certificate and key file, while host_name is what the client
  // asks for; the refusal tests make the two disagree.
  static Handshake Run(const std::string& server_name, const std::string& ca,
                       const std::string& host_name) {
    Handshake result;
    StreamPair pair = LoopbackPair();
    TlsServerContext context(File(server_name + ".pem"), File(server_name + ".key"));
    // The two threads write different members of result and move different ends of the pair, so no
    // lock is needed.
    std::thread server([&] {
      try {
        result.server = context.Accept(std::move(pair.server), 3000);
      } catch (const NetError& error) {
        result.server_error = error.what();
      }
    });
    try {
      result.client = TlsConnect(std::move(pair.client), host_name, File(ca), 3000);
    } catch (const NetError& error) {
      result.client_error = error.what();
    }
    // The thread holds references to locals of this function, so it must end before they are
    // returned or destroyed.
    server.join();
    return result;
  }
};

TEST_F(TlsStreamTest, HandshakeCarriesBytesBothWaysAndEndsInOrder) {
  for (const char* server_name : {"localhost", "localhost_rsa"}) {
    SCOPED_TRACE(server_name);
    Handshake run = Run(server_name, "ca.pem", "localhost");
    ASSERT_TRUE(run.client && run.server) << run.client_error << " / " << run.server_error;
    // Only the start is compared, since the port differs from run to run.
    EXPECT_EQ(run.client->PeerAddress().rfind("127.0.0.1:", 0), 0u);

    run.client->WriteAll("ping", 4);
    EXPECT_EQ(ReadExactly(*run.server, 4), "ping");
    // More than one record's worth, written while the other side reads.
    std::string big(100000, '\0');
    // The pattern runs through all 256 byte values, zero included: i = 37 gives 259, stored as 3.
    // A TLS record carries at most 16384 bytes of data, so 100000 bytes need at least seven.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // Written from a thread because a write this large may fill the socket buffers and then wait
    // for the reader.
    std::thread writer([&] { run.server->WriteAll(big.data(), big.size()); });
    EXPECT_EQ(ReadExactly(*run.client, big.size()), big);
    writer.join();

    run.server.reset();  // sends close_notify
    char byte;
    // Zero is an orderly end of the stream; a connection merely cut off should not look like this.
    EXPECT_EQ(run.client->ReadSome(&byte, 1), 0u);
  }
}

TEST_F(TlsStreamTest, CertificatesThatMustNotBeTrustedAreRefused) {
  struct Case {
    const char* id;
    const char* server;
    const char* host_name;
    const char* reason;
  } cases[] = {
      {"another_ca", "other_ca_localhost", "localhost", "not signed by a CA trusted in"},
      {"expired", "expired", "localhost", "has expired"},
      {"other_name", "elsewhere", "localhost", "not for the host name \"localhost\""},
      {"address_not_a_name", "localhost", "127.0.0.1", "host name mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The client trusts the same ca.pem in each case, so only the server's certificate or the
    // requested name causes the refusal.
    Handshake run = Run(c.server, "ca.pem", c.host_name);
    EXPECT_FALSE(run.client);
    EXPECT_NE(run.client_error.find("TLS connection to 127.0.0.1:"), std::string::npos)
        << run.client_error;
    EXPECT_NE(run.client_error.find(c.reason), std::string::npos) << run.client_error;
    // The server learns of it too, and does not hand out a stream.
    EXPECT_FALSE(run.server);
    EXPECT_NE(run.server_error.find("TLS handshake with client 127.0.0.1:"), std::string::npos)
        << run.server_error;
  }
}

// One side speaks TLS with a 500 ms deadline; the other misbehaves on raw bytes. The other side
// waits far longer than the deadline for the TLS side to give up, so that a loaded machine cannot
// make it close first.
constexpr int kPeerPatienceMs = 30000;

TEST_F(TlsStreamTest, PeersThatDoNotSpeakTlsAreDropped) {
  struct Case {
    const char* id;
    bool tls_client;  // else the TLS side is the server
    std::function<void(Stream&)> peer;
    const char* reason;
  } cases[] = {
      {"plain_text_to_server", false,
       [](Stream& s) {
         const std::string line = "SELECT * FROM customers\r\n";
         s.WriteAll(line.data(), line.size());
         ReadUntilClosed(s, kPeerPatienceMs);
       },
       "the client spoke plain text, not TLS"},
      {"plain_text_from_server", true,
       [](Stream& s) {
         ReadExactly(s, 5);
         s.WriteAll("QBXD 1 ready\n", 13);
         ReadUntilClosed(s, kPeerPatienceMs);
       },
       "the server answered in plain text, not TLS"},
      {"silent_client", false, [](Stream& s) { ReadUntilClosed(s, kPeerPatienceMs); },
       "did not finish within 500 ms"},
      {"silent_server", true, [](Stream& s) { ReadUntilClosed(s, kPeerPatienceMs); },
       "did not finish within 500 ms"},
      // Reads the client's first record whole, so closing sends an end of stream and not a reset.
      {"server_hangs_up", true,
       [](Stream& s) {
         s.SetTimeout(kPeerPatienceMs);
         const std::string header = ReadExactly(s, 5);
         ASSERT_EQ(header.size(), 5u);
         ReadExactly(s, (static_cast<unsigned char>(header[3]) << 8) |
                            static_cast<unsigned char>(header[4]));
       },
       "the server closed the connection during the handshake"},
  };
  TlsServerContext context(File("localhost.pem"), File("localhost.key"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    StreamPair pair = LoopbackPair();
    std::unique_ptr<Stream> raw = std::move(c.tls_client ? pair.server : pair.client);
    std::unique_ptr<Stream> tls_inner = std::move(c.tls_client ? pair.client : pair.server);
    std::thread peer([&] {
      c.peer(*raw);
      raw.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
      if (c.tls_client) {
        TlsConnect(std::move(tls_inner), "localhost", File("ca.pem"), 500);
      } else {
        context.Accept(std::move(tls_inner), 500);
      }
    } catch (const NetError& e) {
      error = e.what();
    }
    peer.join();
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("127.0.0.1:"), std::string::npos) << error;
    // Within the deadline and a margin for a loaded machine, and long before the other side
    // would give up itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(TlsStreamTest, BadFilesAreRefusedNamingTheFile) {
  TempDir dir;
  test::WriteFile(dir / "open.key", test::ReadFile(File("localhost.key")));
  // Set explicitly because the mode of a newly written file depends on the umask; the key must be
  // readable by others for its case.
  chmod((dir / "open.key").c_str(), 0644);
  test::WriteFile(dir / "garbage.pem", "not a certificate\n");
  // This file also serves as a key, so it must pass the permission check to reach the one for PEM
  // content.
  chmod((dir / "garbage.pem").c_str(), 0600);
  struct Case {
    const char* id;
    std::string cert, key;
    const char* reason;
  } server_cases[] = {
      {"key_readable_by_others", File("localhost.pem"), dir / "open.key", "refusing the key file"},
      {"missing_certificate", dir / "none.pem", File("localhost.key"),
       "cannot read the certificate file"},
      {"key_of_another_certificate", File("localhost.pem"), File("elsewhere.key"),
       "does not belong to the certificate"},
      {"key_not_pem", File("localhost.pem"), dir / "garbage.pem",
       "does not hold an unencrypted PEM private key"},
      {"certificate_not_pem", dir / "garbage.pem", File("localhost.key"),
       "does not hold PEM certificates only"},
  };
  for (const Case& c : server_cases) {
    SCOPED_TRACE(c.id);
    try {
      // The constructor alone has to refuse the files; no connection is involved.
      TlsServerContext context(c.cert, c.key);
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const NetError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  struct ClientCase {
    const char* id;
    std::string ca;
    const char* reason;
  } client_cases[] = {
      {"missing_ca", dir / "none.pem", "cannot read the CA file"},
      {"ca_not_pem", dir / "garbage.pem", "does not hold PEM certificates only"},
  };
  for (const ClientCase& c : client_cases) {
    SCOPED_TRACE(c.id);
    StreamPair pair = LoopbackPair();
    try {
      // Nobody answers at pair.server, so the expected error has to come from loading the CA file
      // and not from the handshake.
      TlsConnect(std::move(pair.client), "localhost", c.ca);
      ADD_FAILURE() << "accepted";
    } catch (const NetError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      // The path must be in the text too, so that a user can tell which file was refused.
      EXPECT_NE(std::string(error.what()).find(c.ca), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace qbx::net
