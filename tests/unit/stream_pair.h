// Loopback TCP connections as streams, for the tests of what runs on top of a stream.
#ifndef QBX_TESTS_UNIT_STREAM_PAIR_H_
#define QBX_TESTS_UNIT_STREAM_PAIR_H_

#include <memory>
#include <string>

#include "net/stream.h"

namespace qbx::test {

// Two ends of one TCP connection on 127.0.0.1, through plain POSIX sockets (for tests of what runs
// on top of a stream). Each end starts with a 5 s timeout, so no test waits for ever.
struct StreamPair {
  std::unique_ptr<net::Stream> client;
  std::unique_ptr<net::Stream> server;
};
StreamPair LoopbackPair();

// A TCP connection to `address` (a loopback "HOST:PORT") from the loopback address `source`, as a
// stream with a 5 s timeout; null when the connect fails.
std::unique_ptr<net::Stream> ConnectFrom(const std::string& address,
                                         const std::string& source = "127.0.0.1");

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_STREAM_PAIR_H_
