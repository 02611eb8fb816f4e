// The database server's wire protocol: frames (a length, a type, a payload) read from and written
// to a Stream, and the readers and writers of their payloads. server/PROTOCOL.md describes every
// byte; keep both in step. A frame never exceeds kMaxFrameSize, so a peer can make the other end
// allocate no more than that for one frame.
#ifndef QBX_NET_PROTOCOL_H_
#define QBX_NET_PROTOCOL_H_

#include <cstdint>
#include <string>

#include "net/stream.h"

namespace qbx::net {

constexpr uint32_t kProtocolMagic = 0x50584251;  // "QBXP" in the byte order of the wire
// The version this end speaks, and the oldest it still speaks with a peer that speaks no later
// one: version 2 is version 1 and the table loads; version 3 is version 2 and the conversion of
// the result set the latest OpenResult opened, sent behind it without waiting for its answer.
constexpr uint16_t kProtocolVersion = 3;
constexpr uint16_t kOldestProtocolVersion = 1;
constexpr uint16_t kTableLoadVersion = 2;
constexpr uint16_t kLatestResultVersion = 3;
// The most bytes of type and payload one frame may hold.
constexpr uint32_t kMaxFrameSize = 16u << 20;
// The most a frame may hold before the server has accepted the client (its hello, and its key
// when one is asked): room for a hello and a key proof, and for the longer hello of a later
// version, which is still told the version this server speaks.
constexpr uint32_t kMaxGreetingFrameSize = 4096;
// The longest text that fits a request of one text (a statement): the frame less its type byte
// and the text's length.
constexpr uint32_t kMaxTextSize = kMaxFrameSize - 1 - 4;
constexpr size_t kNonceSize = 32;
constexpr size_t kKeyProofSize = 32;  // an HMAC-SHA256
// The port a server listens on and a client connects to unless told another.
constexpr uint16_t kDefaultPort = 6470;

// Loopback at kDefaultPort: where a client looks for a server and a server listens by default.
std::string DefaultAddress();

enum class FrameType : uint8_t {
  // Requests.
  kHello = 0x01,
  kAuth = 0x02,
  kOpen = 0x03,
  kExecute = 0x04,
  kOpenResult = 0x05,
  kConvert = 0x06,
  kFindTable = 0x07,
  kCopyStructure = 0x08,
  kCloseResult = 0x09,
  kClose = 0x0A,
  kBeginLoad = 0x0B,  // version 2
  kLoadRows = 0x0C,
  kFinishLoad = 0x0D,
  kAbandonLoad = 0x0E,
  // Answers.
  kWelcome = 0x81,
  kDone = 0x82,
  kResultOpened = 0x83,
  kConverted = 0x84,
  kTableFound = 0x85,
  kWorking = 0x86,
  kRowsLoaded = 0x87,  // version 2
  kFailure = 0xFF,
};

// A frame that breaks the protocol: too long, cut short, of an unknown type, a payload that does
// not read as its type says. The connection cannot go on after it.
class ProtocolError : public NetError {
 public:
  using NetError::NetError;
};

struct Frame {
  FrameType type = FrameType::kFailure;
  std::string payload;
};

// The bytes of one frame. Throws ProtocolError when the payload is too long.
std::string EncodeFrame(FrameType type, const std::string& payload);
void WriteFrame(Stream& stream, FrameType type, const std::string& payload);

// Reads one frame of at most `max_size` bytes of type and payload. Returns false when the peer
// closed the stream before its first byte. Throws ProtocolError for a frame that breaks the
// protocol (a longer one as soon as its length has arrived, before any of its payload is read),
// NetError when the stream fails.
bool ReadFrame(Stream& stream, Frame* frame, uint32_t max_size = kMaxFrameSize);

// Builds a payload: integers little-endian, texts as a 32-bit length and the bytes.
class PayloadWriter {
 public:
  PayloadWriter& U8(uint8_t value);
  PayloadWriter& U16(uint16_t value);
  PayloadWriter& U32(uint32_t value);
  PayloadWriter& I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
  PayloadWriter& Text(const std::string& text);
  PayloadWriter& Bytes(const std::string& bytes);  // raw, no length
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Reads a payload written by PayloadWriter. Every getter throws ProtocolError when the payload is
// too short; End() throws when bytes are left over.
class PayloadReader {
 public:
  explicit PayloadReader(const std::string& payload) : data_(payload) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::string Text();
  std::string Bytes(size_t size);
  bool AtEnd() const { return pos_ == data_.size(); }
  void End() const;

 private:
  const char* Take(size_t size);

  const std::string& data_;
  size_t pos_ = 0;
};

}  // namespace qbx::net

#endif  // QBX_NET_PROTOCOL_H_
