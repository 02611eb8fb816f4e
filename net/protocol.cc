// Frames and payloads of the wire protocol.
#include "net/protocol.h"

#include <cstring>

namespace qbx::net {
namespace {

// The length field only. The type byte after it is counted in the length, as the first byte of the
// frame's body.
constexpr size_t kHeaderSize = 4;

// Lowest byte first, whatever the machine's own byte order: 0x01020304 goes out as 04 03 02 01.
void PutU32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The inverse of PutU32. Each char passes through uint8_t first, because a signed char of 0xFF
// would widen to 0xFFFFFFFF and spoil the higher bytes.
uint32_t GetU32(const char* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return value;
}

// ReadFrame refuses types outside these ranges, so a new frame type beyond them must be added here
// as well.
bool IsKnown(uint8_t type) {
  return (type >= 0x01 && type <= 0x0E) || (type >= 0x81 && type <= 0x87) || type == 0xFF;
}

// Reads exactly `size` bytes; returns the count read before an orderly close (less than `size`
// only then).
size_t ReadFull(Stream& stream, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const size_t n = stream.ReadSome(data + got, size - got);
    // A stream may give fewer bytes than asked for, hence the loop; zero is taken as the peer's
    // close.
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

std::string DefaultAddress() { return "127.0.0.1:" + std::to_string(kDefaultPort); }

std::string EncodeFrame(FrameType type, const std::string& payload) {
  // The added one is the type byte. A payload of 3 bytes has the length 4 and makes 8 bytes in
  // all.
  if (payload.size() + 1 > kMaxFrameSize) {
    throw ProtocolError("a frame of " + std::to_string(payload.size() + 1) +
                        " bytes is longer than the protocol allows (" +
                        std::to_string(kMaxFrameSize) + ")");
  }
  std::string bytes(kHeaderSize + 1, '\0');
  PutU32(&bytes[0], static_cast<uint32_t>(payload.size() + 1));
  bytes[kHeaderSize] = static_cast<char>(type);
  bytes += payload;
  return bytes;
}

void WriteFrame(Stream& stream, FrameType type, const std::string& payload) {
  const std::string bytes = EncodeFrame(type, payload);
  stream.WriteAll(bytes.data(), bytes.size());
}

bool ReadFrame(Stream& stream, Frame* frame, uint32_t max_size) {
  char header[kHeaderSize + 1];
  const size_t got = ReadFull(stream, header, sizeof header);
  // A close before the first byte of a frame is a normal end, and the only case that returns
  // false. A close after one to four header bytes is an error.
  if (got == 0) return false;
  if (got < sizeof header) throw ProtocolError("the peer closed the connection inside a frame");
  const uint32_t size = GetU32(header);
  // Refusing zero guarantees the type byte already read belongs to this frame, and keeps size - 1
  // below from wrapping around.
  if (size == 0 || size > max_size) {
    throw ProtocolError("a frame of " + std::to_string(size) + " bytes (the most is " +
                        std::to_string(max_size) + ")");
  }
  const uint8_t type = static_cast<uint8_t>(header[kHeaderSize]);
  if (!IsKnown(type)) throw ProtocolError("a frame of unknown type " + std::to_string(type));
  frame->type = static_cast<FrameType>(type);
  frame->payload.clear();
  // The payload is read in pieces, so a peer that announces a long frame and sends little of it
  // makes this end allocate only what has arrived.
  constexpr size_t kPiece = 64 * 1024;
  // A size of 150001 leaves 150000 bytes of payload, read as 65536, 65536 and 18928. A size of 1
  // skips the loop and leaves the payload empty.
  size_t left = size - 1;
  while (left > 0) {
    const size_t want = left < kPiece ? left : kPiece;
    const size_t old_size = frame->payload.size();
    frame->payload.resize(old_size + want);
    if (ReadFull(stream, &frame->payload[old_size], want) < want) {
      throw ProtocolError("the peer closed the connection inside a frame");
    }
    left -= want;
  }
  return true;
}

PayloadWriter& PayloadWriter::U8(uint8_t value) {
  data_.push_back(static_cast<char>(value));
  return *this;
}

PayloadWriter& PayloadWriter::U16(uint16_t value) {
  data_.push_back(static_cast<char>(value & 0xFF));
  data_.push_back(static_cast<char>(value >> 8));
  return *this;
}

PayloadWriter& PayloadWriter::U32(uint32_t value) {
  char bytes[4];
  PutU32(bytes, value);
  data_.append(bytes, 4);
  return *this;
}

PayloadWriter& PayloadWriter::Text(const std::string& text) {
  if (text.size() > kMaxTextSize) {
    throw ProtocolError("a text of " + std::to_string(text.size()) +
                        " bytes is longer than the protocol allows (" +
                        std::to_string(kMaxTextSize) + ")");
  }
  // The length counts bytes, not characters, and no terminator follows the text.
  U32(static_cast<uint32_t>(text.size()));
  data_ += text;
  return *this;
}

PayloadWriter& PayloadWriter::Bytes(const std::string& bytes) {
  data_ += bytes;
  return *this;
}

const char* PayloadReader::Take(size_t size) {
  // Every read of a payload passes through here. pos_ moves only after this check, so it never
  // exceeds the size and the subtraction cannot wrap; pos_ + size might, for a huge size.
  if (data_.size() - pos_ < size) throw ProtocolError("a payload cut short");
  const char* at = data_.data() + pos_;
  pos_ += size;
  return at;
}

uint8_t PayloadReader::U8() { return static_cast<uint8_t>(*Take(1)); }

uint16_t PayloadReader::U16() {
  const char* at = Take(2);
  return static_cast<uint16_t>(static_cast<uint8_t>(at[0]) | (static_cast<uint8_t>(at[1]) << 8));
}

uint32_t PayloadReader::U32() { return GetU32(Take(4)); }

std::string PayloadReader::Text() {
  const uint32_t size = U32();
  // The size comes from the peer, but Take throws when it exceeds what remains, before the string
  // is built.
  return std::string(Take(size), size);
}

std::string PayloadReader::Bytes(size_t size) { return std::string(Take(size), size); }

void PayloadReader::End() const {
  // Decoders call this last, so that a payload longer than its fields is refused and not partly
  // ignored.
  if (pos_ != data_.size()) throw ProtocolError("a payload with bytes left over");
}

}  // namespace qbx::net
