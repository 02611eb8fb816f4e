// Two connected loopback TCP sockets as streams, for the tests of what runs on top of a stream.
#ifndef QBX_TESTS_UNIT_STREAM_PAIR_H_
#define QBX_TESTS_UNIT_STREAM_PAIR_H_

#include <memory>

#include "net/stream.h"

namespace qbx::test {

// Two ends of one TCP connection on 127.0.0.1, through plain POSIX sockets (for tests of what runs
// on top of a stream). Each end starts with a 5 s timeout, so no test waits for ever.
struct StreamPair {
  std::unique_ptr<net::Stream> client;
  std::unique_ptr<net::Stream> server;
};
StreamPair LoopbackPair();

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_STREAM_PAIR_H_
