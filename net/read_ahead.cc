// Reading ahead of a stream's reader.
#include "net/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace qbx::net {

ReadAheadStream::ReadAheadStream(std::unique_ptr<Stream> inner)
    : inner_(std::move(inner)), buffer_(new char[kChunk]) {}

size_t ReadAheadStream::ReadSome(void* data, size_t size) {
  if (begin_ == end_) {
    if (size >= kChunk) return inner_->ReadSome(data, size);
    // Both offsets go to zero before the read, so the buffer still counts as empty if it throws.
    begin_ = end_ = 0;
    end_ = inner_->ReadSome(buffer_.get(), kChunk);
    if (end_ == 0) return 0;
  }
  // A request for 100 bytes with 30 held returns 30 rather than wait on the inner stream.
  const size_t n = std::min(size, end_ - begin_);
  std::memcpy(data, buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

bool ReadAheadStream::HoldsFrame() const {
  const size_t held = end_ - begin_;
  if (held < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
  const uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  // The length leaves out its own four bytes: 5 needs 9 held. The check above keeps the
  // subtraction from wrapping.
  return held - 4 >= length;
}

}  // namespace qbx::net
