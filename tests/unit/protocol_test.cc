// The wire protocol's frames and payloads: round trips, and frames cut short, too long or of no
// known type, which must fail as protocol errors without allocating what they announce.
#include "net/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qbx::net {
namespace {

// A stream over bytes in memory, handing them out in pieces of at most `piece` bytes.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string in = "", size_t piece = 7)
      : in_(std::move(in)), piece_(piece) {}
  void WriteAll(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }
  size_t ReadSome(void* data, size_t size) override {
    const size_t n = std::min({size, piece_, in_.size() - pos_});
    std::memcpy(data, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void SetTimeout(int) override {}
  std::string PeerAddress() const override { return "memory"; }
  const std::string& out() const { return out_; }

 private:
  std::string in_;
  size_t piece_;
  size_t pos_ = 0;
  std::string out_;
};

std::string Header(uint32_t size, uint8_t type) {
  std::string h(5, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  h[4] = static_cast<char>(type);
  return h;
}

TEST(ProtocolTest, FramesAndPayloadsRoundTrip) {
  MemoryStream out;
  const std::string big(300000, 'x');
  WriteFrame(out, FrameType::kExecute, PayloadWriter().Text("SELECT 1").data());
  WriteFrame(out, FrameType::kConvert, PayloadWriter().U32(7).U8(2).Text(big).data());
  WriteFrame(out, FrameType::kDone, "");
  EXPECT_EQ(out.out().substr(0, 5), Header(1 + 4 + 8, 0x04));

  MemoryStream in(out.out());
  Frame frame;
  ASSERT_TRUE(ReadFrame(in, &frame));
  EXPECT_EQ(frame.type, FrameType::kExecute);
  PayloadReader first(frame.payload);
  EXPECT_EQ(first.Text(), "SELECT 1");
  first.End();
  ASSERT_TRUE(ReadFrame(in, &frame));
  PayloadReader second(frame.payload);
  EXPECT_EQ(second.U32(), 7u);
  EXPECT_EQ(second.U8(), 2);
  EXPECT_EQ(second.Text(), big);
  second.End();
  ASSERT_TRUE(ReadFrame(in, &frame));
  EXPECT_EQ(frame.type, FrameType::kDone);
  EXPECT_TRUE(frame.payload.empty());
  EXPECT_FALSE(ReadFrame(in, &frame));  // an orderly end between frames
}

TEST(ProtocolTest, BrokenFramesAreProtocolErrors) {
  const struct {
    const char* id;
    std::string bytes;
  } cases[] = {
      {"header cut short", Header(5, 0x04).substr(0, 3)},
      {"payload cut short", Header(10, 0x04) + "abc"},
      {"zero length", Header(0, 0x04)},
      {"longer than the most", Header(kMaxFrameSize + 1, 0x04)},
      {"announces 4 GiB", Header(0xFFFFFFFFu, 0x04)},
      {"unknown type", Header(1, 0x42)},
  };
  for (const auto& c : cases) {
    MemoryStream in(c.bytes);
    Frame frame;
    EXPECT_THROW(ReadFrame(in, &frame), ProtocolError) << c.id;
  }
}

TEST(ProtocolTest, PayloadsThatDoNotReadAsTheirTypeSays) {
  const std::string text_too_long = PayloadWriter().U32(1000).data() + "abc";
  PayloadReader reader(text_too_long);
  EXPECT_THROW(reader.Text(), ProtocolError);
  const std::string left_over = PayloadWriter().U32(1).U8(0).data();
  PayloadReader extra(left_over);
  extra.U32();
  EXPECT_THROW(extra.End(), ProtocolError);
  EXPECT_THROW(PayloadWriter().Text(std::string(kMaxTextSize + 1, 'x')), ProtocolError);
  // The longest text fits one frame exactly.
  const std::string longest = PayloadWriter().Text(std::string(kMaxTextSize, 'x')).data();
  EXPECT_EQ(EncodeFrame(FrameType::kExecute, longest).size(), 4 + kMaxFrameSize);
}

}  // namespace
}  // namespace qbx::net
