// Fuzz target for the wire protocol's reading side: the input is read as a stream of frames, as a
// server or a client reads what its peer sends, and each frame's payload is decoded as every
// message type. A payload that decodes encodes to a frame that reads back, and that frame
// decodes and encodes to the same bytes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/messages.h"
#include "net/protocol.h"

using namespace qbx::net;

namespace {

class MemoryStream : public Stream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void WriteAll(const void*, size_t) override { std::abort(); }
  size_t ReadSome(void* out, size_t size) override {
    // Odd pieces, as a socket hands them over.
    const size_t n = std::min({size, size_ - pos_, static_cast<size_t>(1 + pos_ % 13)});
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  void SetTimeout(int) override {}
  void SetKeepAlive(int) override {}
  std::string PeerAddress() const override { return "memory"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads one frame of `bytes`, which must hold exactly one.
Frame ReadOne(const std::string& bytes) {
  MemoryStream in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Frame frame;
  if (!ReadFrame(in, &frame)) std::abort();
  Frame none;
  if (ReadFrame(in, &none)) std::abort();
  return frame;
}

template <typename Message>
void Check(const std::string& payload) {
  Frame frame;
  frame.type = Message::kType;
  frame.payload = payload;
  Message message;
  try {
    message = DecodeMessage<Message>(frame);
  } catch (const ProtocolError&) {
    return;
  }
  const std::string once = EncodeMessage(message);
  const Frame again = ReadOne(once);
  if (again.type != Message::kType) std::abort();
  if (EncodeMessage(DecodeMessage<Message>(again)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream in(data, size);
  Frame frame;
  for (;;) {
    try {
      if (!ReadFrame(in, &frame)) break;
    } catch (const ProtocolError&) {
      break;
    }
    Check<Hello>(frame.payload);
    Check<Auth>(frame.payload);
    Check<Open>(frame.payload);
    Check<Execute>(frame.payload);
    Check<OpenResult>(frame.payload);
    Check<Convert>(frame.payload);
    Check<FindTable>(frame.payload);
    Check<CopyStructure>(frame.payload);
    Check<CloseResult>(frame.payload);
    Check<Close>(frame.payload);
    Check<Welcome>(frame.payload);
    Check<Done>(frame.payload);
    Check<ResultOpened>(frame.payload);
    Check<Converted>(frame.payload);
    Check<TableFound>(frame.payload);
    Check<Working>(frame.payload);
    Check<Failure>(frame.payload);
  }
  return 0;
}
