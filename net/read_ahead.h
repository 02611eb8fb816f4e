// A stream that reads ahead of its reader: the frames a peer sent together are taken from the
// system in one read, and whether the whole of a next frame is here already is known without
// asking it. Writes and the rest go straight through.
#ifndef QBX_NET_READ_AHEAD_H_
#define QBX_NET_READ_AHEAD_H_

#include <cstddef>
#include <memory>
#include <string>

#include "net/stream.h"

namespace qbx::net {

class ReadAheadStream : public Stream {
 public:
  explicit ReadAheadStream(std::unique_ptr<Stream> inner);

  void WriteAll(const void* data, size_t size) override { inner_->WriteAll(data, size); }
  // From the bytes read ahead while there are any; a read of kChunk bytes or more when there are
  // none (a long frame's payload) goes straight to its place.
  size_t ReadSome(void* data, size_t size) override;
  void SetTimeout(int timeout_ms) override { inner_->SetTimeout(timeout_ms); }
  void SetKeepAlive(int dead_after_ms) override { inner_->SetKeepAlive(dead_after_ms); }
  bool WaitReadable(int wait_ms) override { return begin_ < end_ || inner_->WaitReadable(wait_ms); }
  bool PeerGone() override { return inner_->PeerGone(); }
  std::string PeerAddress() const override { return inner_->PeerAddress(); }

  // True when a whole frame of the protocol (net/protocol.h) has been read ahead.
  bool HoldsFrame() const;

  static constexpr size_t kChunk = 16 * 1024;

 private:
  std::unique_ptr<Stream> inner_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;  // the bytes read ahead
};

}  // namespace qbx::net

#endif  // QBX_NET_READ_AHEAD_H_
