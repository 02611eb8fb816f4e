// The wire protocol's frames, payloads and messages: round trips, the bytes of each message as
// server/PROTOCOL.md gives them, and frames cut short, too long or of no known type, which must
// fail as protocol errors without allocating what they announce.
#include "net/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "net/messages.h"
#include "net/read_ahead.h"

namespace qbx::net {
namespace {

// A stream over bytes in memory, handing them out in pieces of at most `piece` bytes.
class MemoryStream : public Stream {
 public:
  // The default of 7 hands a long payload out in many short reads: 300000 bytes take at least
  // 42858 of them, so a reader that took one read for the whole would fail.
  explicit MemoryStream(std::string in = "", size_t piece = 7)
      : in_(std::move(in)), piece_(piece) {}
  // Written bytes go to out_ and are not read back from this stream; a test that wants to read
  // them makes a second stream from out().
  void WriteAll(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }
  size_t ReadSome(void* data, size_t size) override {
    // The least of what is asked for, the piece size and what is left. pos_ grows by n alone, so
    // it cannot pass the end and the subtraction cannot wrap. With nothing left n is 0, which the
    // reader takes as the end of the stream.
    const size_t n = std::min({size, piece_, in_.size() - pos_});
    std::memcpy(data, in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void SetTimeout(int) override {}
  void SetKeepAlive(int) override {}
  std::string PeerAddress() const override { return "memory"; }
  const std::string& out() const { return out_; }

 private:
  std::string in_;
  size_t piece_;
  size_t pos_ = 0;
  std::string out_;
};

// A frame's five header bytes made by hand, apart from the encoder under test. The size counts the
// type byte and the payload but not itself, so Header(1, type) is a whole frame with an empty
// payload. Nothing checks the size here, which lets the tests announce lengths that no bytes
// follow.
std::string Header(uint32_t size, uint8_t type) {
  std::string h(5, '\0');
  // Lowest byte first: a size of 13 gives 0D 00 00 00.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  h[4] = static_cast<char>(type);
  return h;
}

// Frames read through a stream that reads ahead are the frames sent, whatever pieces the bytes
// arrive in, a long payload among them; it tells a whole next frame from part of one.
TEST(ProtocolTest, FramesReadAheadAreTheFramesSent) {
  std::string bytes;
  // Longer than three read-ahead chunks, so this frame cannot be held whole after the small one
  // before it, even when the stream would hand out everything at once. The 5 extra bytes keep the
  // text's length off a multiple of the chunk.
  const std::string big(3 * ReadAheadStream::kChunk + 5, 'x');
  bytes += EncodeFrame(FrameType::kCloseResult, PayloadWriter().U32(3).data());
  bytes += EncodeFrame(FrameType::kExecute, PayloadWriter().Text(big).data());
  bytes += EncodeFrame(FrameType::kDone, "");
  // Pieces of 1 split even the five header bytes; the last size lets one read take as much as the
  // reader asks for.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{5000}, bytes.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    auto* memory = new MemoryStream(bytes, piece);
    ReadAheadStream in{std::unique_ptr<Stream>(memory)};
    // Nothing has been read yet, and asking does not read: this is false even where all the bytes
    // are ready to be handed out.
    EXPECT_FALSE(in.HoldsFrame());
    Frame frame;
    ASSERT_TRUE(ReadFrame(in, &frame));
    EXPECT_EQ(frame.type, FrameType::kCloseResult);
    EXPECT_EQ(PayloadReader(frame.payload).U32(), 3u);
    // The next frame is whole only when it has been read ahead in full, never in a small piece.
    EXPECT_FALSE(in.HoldsFrame());
    ASSERT_TRUE(ReadFrame(in, &frame));
    EXPECT_EQ(frame.type, FrameType::kExecute);
    EXPECT_EQ(PayloadReader(frame.payload).Text(), big);
    ASSERT_TRUE(ReadFrame(in, &frame));
    EXPECT_EQ(frame.type, FrameType::kDone);
    // The bytes end exactly between two frames, so this is an end reported as false and not a
    // ProtocolError.
    EXPECT_FALSE(ReadFrame(in, &frame));
  }
  // Two small frames that came together: after the first, the second is held whole.
  const std::string two = EncodeMessage(Done{}) + EncodeMessage(ResultOpened{9});
  // The two frames are 5 and 9 bytes long. The piece size must be given here, since the default of
  // 7 would deliver just half of the 14 bytes in the first read.
  ReadAheadStream in{std::make_unique<MemoryStream>(two, two.size())};
  Frame frame;
  ASSERT_TRUE(ReadFrame(in, &frame));
  EXPECT_TRUE(in.HoldsFrame());
  // A wait of 0 must succeed at once: a caller that waits before it reads would otherwise stall on
  // a frame that is already in the buffer.
  EXPECT_TRUE(in.WaitReadable(0));
  ASSERT_TRUE(ReadFrame(in, &frame));
  EXPECT_FALSE(in.HoldsFrame());
  EXPECT_EQ(DecodeMessage<ResultOpened>(frame).result_id, 9u);
}

TEST(ProtocolTest, FramesAndPayloadsRoundTrip) {
  MemoryStream out;
  const std::string big(300000, 'x');
  WriteFrame(out, FrameType::kExecute, PayloadWriter().Text("SELECT 1").data());
  WriteFrame(out, FrameType::kConvert, PayloadWriter().U32(7).U8(2).Text(big).data());
  WriteFrame(out, FrameType::kDone, "");
  // The size is 13: one type byte, four bytes of text length and the eight characters of SELECT 1.
  EXPECT_EQ(out.out().substr(0, 5), Header(1 + 4 + 8, 0x04));

  MemoryStream in(out.out());
  Frame frame;
  ASSERT_TRUE(ReadFrame(in, &frame));
  EXPECT_EQ(frame.type, FrameType::kExecute);
  PayloadReader first(frame.payload);
  EXPECT_EQ(first.Text(), "SELECT 1");
  // End throws when bytes are left over, so passing it shows that the fields read used up the
  // payload exactly.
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
  // Each row breaks one rule. Three of the five header bytes arrive; a size of 10 promises nine
  // payload bytes and three come; a size of 0 has no room for the type byte; two sizes exceed
  // kMaxFrameSize with no payload behind them; and the last is well formed but for its type.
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
    // A new stream for each case, because a failed read may stop in the middle of a frame and
    // leave no boundary to go on from.
    MemoryStream in(c.bytes);
    Frame frame;
    EXPECT_THROW(ReadFrame(in, &frame), ProtocolError) << c.id;
  }
  // A bound of the reader's own: a greeting's frame is refused from its length alone.
  MemoryStream in(Header(kMaxGreetingFrameSize + 1, 0x01));
  Frame frame;
  EXPECT_THROW(ReadFrame(in, &frame, kMaxGreetingFrameSize), ProtocolError);
  // The bound itself is still allowed. The type byte takes one of the counted bytes, hence a
  // payload one shorter than the bound.
  MemoryStream fits(Header(kMaxGreetingFrameSize, 0x01) +
                    std::string(kMaxGreetingFrameSize - 1, 'x'));
  EXPECT_TRUE(ReadFrame(fits, &frame, kMaxGreetingFrameSize));
}

TEST(ProtocolTest, PayloadsThatDoNotReadAsTheirTypeSays) {
  // The length says 1000 and three characters follow, so the reader must check it against what is
  // left before taking the text.
  const std::string text_too_long = PayloadWriter().U32(1000).data() + "abc";
  PayloadReader reader(text_too_long);
  EXPECT_THROW(reader.Text(), ProtocolError);
  // Five bytes, of which the U32 read below takes four; the one left over is what End refuses.
  const std::string left_over = PayloadWriter().U32(1).U8(0).data();
  PayloadReader extra(left_over);
  extra.U32();
  EXPECT_THROW(extra.End(), ProtocolError);
  // The limit is kept on the writing side too: a text one byte too long throws before there is a
  // frame to send.
  EXPECT_THROW(PayloadWriter().Text(std::string(kMaxTextSize + 1, 'x')), ProtocolError);
  // The longest text fits one frame exactly.
  const std::string longest = PayloadWriter().Text(std::string(kMaxTextSize, 'x')).data();
  // The 4 is the size field, which does not count itself. The rest is the type byte, the text's
  // four-byte length and the text, so kMaxTextSize must stay 5 below kMaxFrameSize; changing one
  // without the other fails here.
  EXPECT_EQ(EncodeFrame(FrameType::kExecute, longest).size(), 4 + kMaxFrameSize);
}

// A message's frame, decoded and encoded again.
template <typename Message>
std::string RoundTrip(const std::string& bytes) {
  MemoryStream in(bytes);
  Frame frame;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a string.
  EXPECT_TRUE(ReadFrame(in, &frame));
  return EncodeMessage(DecodeMessage<Message>(frame));
}

// A text as it stands in a payload, its four-byte length first; an empty text is therefore four
// zero bytes and not nothing.
std::string Text(const std::string& text) { return PayloadWriter().Text(text).data(); }

TEST(ProtocolTest, EachMessageIsTheBytesTheProtocolDescribes) {
  const std::string nonce(kNonceSize, 'n'), proof(32, 'p');
  // The explicit lengths matter here and in the table: these literals hold zero bytes, at the
  // first of which a string made from the bare pointer would end.
  const std::string le7("\x07\x00\x00\x00", 4), le9("\x09\x00\x00\x00", 4);
  // Numbers go lowest byte first: 30000 is 0x7530 and is sent as 30 75 00 00, and 6004 is 0x1774,
  // sent as 74 17 00 00. Optional fields that are not set take no bytes: a Hello without a wait
  // ends after its version, and one with a wait is four bytes longer.
  const struct {
    const char* id;
    std::string encoded;
    std::string expected;  // the frame's type and payload
    std::function<std::string(const std::string&)> round_trip;
  } cases[] = {
      {"Hello", EncodeMessage(Hello{}), std::string("\x01QBXP\x03\x00", 7), RoundTrip<Hello>},
      {"Hello with the client's wait", EncodeMessage(Hello{1, 30000}),
       std::string("\x01QBXP\x01\x00\x30\x75\x00\x00", 11), RoundTrip<Hello>},
      {"Auth", EncodeMessage(Auth{proof}), "\x02" + proof, RoundTrip<Auth>},
      {"Open", EncodeMessage(Open{"Z:\\DATA"}), "\x03" + Text("Z:\\DATA"), RoundTrip<Open>},
      {"Execute", EncodeMessage(Execute{"SELECT 1"}), "\x04" + Text("SELECT 1"),
       RoundTrip<Execute>},
      {"OpenResult", EncodeMessage(OpenResult{"SELECT 2"}), "\x05" + Text("SELECT 2"),
       RoundTrip<OpenResult>},
      {"Convert", EncodeMessage(Convert{7, "R.DBF"}), "\x06" + le7 + "\x02" + Text("R.DBF"),
       RoundTrip<Convert>},
      {"FindTable", EncodeMessage(FindTable{"items"}), "\x07" + Text("items"),
       RoundTrip<FindTable>},
      {"CopyStructure", EncodeMessage(CopyStructure{"A", "a", "B"}),
       "\x08" + Text("A") + Text("a") + Text("B"), RoundTrip<CopyStructure>},
      {"CloseResult", EncodeMessage(CloseResult{9}), "\x09" + le9, RoundTrip<CloseResult>},
      {"Close", EncodeMessage(Close{}), "\x0A", RoundTrip<Close>},
      {"Welcome", EncodeMessage(Welcome{}), std::string("\x81\x03\x00\x00", 4), RoundTrip<Welcome>},
      {"BeginLoad", EncodeMessage(BeginLoad{"CREATE TABLE t (a INTEGER)"}),
       "\x0B" + Text("CREATE TABLE t (a INTEGER)"), RoundTrip<BeginLoad>},
      {"LoadRows", EncodeMessage(LoadRows{2, std::string("\x00\x04\x01\x00\x00\x00x", 7)}),
       "\x0C" + std::string("\x02\x00\x00\x00", 4) + std::string("\x00\x04\x01\x00\x00\x00x", 7),
       RoundTrip<LoadRows>},
      {"FinishLoad", EncodeMessage(FinishLoad{}), "\x0D", RoundTrip<FinishLoad>},
      {"AbandonLoad", EncodeMessage(AbandonLoad{}), "\x0E", RoundTrip<AbandonLoad>},
      {"RowsLoaded, all stored", EncodeMessage(RowsLoaded{}), "\x87" + std::string(4, '\0'),
       RoundTrip<RowsLoaded>},
      {"RowsLoaded, a row refused", EncodeMessage(RowsLoaded{3, 6004, "a value does not fit"}),
       "\x87" + std::string("\x03\x00\x00\x00\x74\x17\x00\x00", 8) +
           Text("Error 6004: a value does not fit"),
       RoundTrip<RowsLoaded>},
      {"Welcome with a key", EncodeMessage(Welcome{1, nonce, std::nullopt}),
       std::string("\x81\x01\x00\x01", 4) + nonce, RoundTrip<Welcome>},
      {"Welcome with Working frames", EncodeMessage(Welcome{1, nonce, 10000}),
       std::string("\x81\x01\x00\x01", 4) + nonce + std::string("\x10\x27\x00\x00", 4),
       RoundTrip<Welcome>},
      {"Working", EncodeMessage(Working{}), "\x86", RoundTrip<Working>},
      {"Done", EncodeMessage(Done{}), "\x82", RoundTrip<Done>},
      {"ResultOpened", EncodeMessage(ResultOpened{0x01020304}), "\x83\x04\x03\x02\x01",
       RoundTrip<ResultOpened>},
      {"Converted", EncodeMessage(Converted{"T", ""}), "\x84" + Text("T") + Text(""),
       RoundTrip<Converted>},
      {"TableFound", EncodeMessage(TableFound{"P", "items"}), "\x85" + Text("P") + Text("items"),
       RoundTrip<TableFound>},
      {"Failure", EncodeMessage(Failure{6002, "table \"x\" not found"}),
       std::string("\xFF\x72\x17\x00\x00", 5) + Text("Error 6002: table \"x\" not found"),
       RoundTrip<Failure>},
      {"Failure without a number", EncodeMessage(Failure{0, "server error: out of memory"}),
       std::string("\xFF\x00\x00\x00\x00", 5) + Text("server error: out of memory"),
       RoundTrip<Failure>},
  };
  for (const auto& c : cases) {
    // The expected string starts with the type, which the size counts, so its whole length goes
    // into the header and its first byte becomes the type. CloseResult{9} has 5 such bytes and is
    // sent as 05 00 00 00 09 09 00 00 00.
    EXPECT_EQ(c.encoded, Header(static_cast<uint32_t>(c.expected.size()), c.expected[0]) +
                             c.expected.substr(1))
        << c.id;
    // Bytes are compared instead of fields, so the messages need no equality of their own; a field
    // lost or changed in decoding shows up as a difference when it is encoded again.
    EXPECT_EQ(c.round_trip(c.encoded), c.encoded) << c.id;
  }
}

// The rows of a load written from where they are: the bytes of the message, up to the longest
// frame, and no further.
TEST(ProtocolTest, RowsWrittenInPlaceAreTheMessagesBytes) {
  // No rows data, a little, and the most that fits: the type byte and the four-byte row count take
  // 5 of the bytes that kMaxFrameSize counts.
  for (const size_t size : {size_t{0}, size_t{7}, size_t{kMaxFrameSize - 5}}) {
    const std::string data(size, '\x04');
    MemoryStream out;
    WriteLoadRows(out, 3, data);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two frames of the greatest
    // length.
    EXPECT_TRUE(out.out() == EncodeMessage(LoadRows{3, data})) << size;
  }
  MemoryStream out;
  EXPECT_THROW(WriteLoadRows(out, 1, std::string(kMaxFrameSize - 4, 'x')), ProtocolError);
  // The length is refused before the first byte goes out; a header already written would leave the
  // other end waiting for a payload that does not come.
  EXPECT_TRUE(out.out().empty());
}

TEST(ProtocolTest, AFailureCarriesItsNumberAndTextApart) {
  Frame frame;
  frame.type = FrameType::kFailure;
  // On the wire the text carries the prefix with the number. Decoding takes the prefix off when
  // its number equals the code, as with 5005, and leaves the text whole when the code is 0 or the
  // two differ, as with 6001 and 6002.
  const struct {
    const char* id;
    std::string payload;
    int32_t code;
    std::string text;
  } cases[] = {
      {"numbered", PayloadWriter().I32(5005).Text("Error 5005: path \"x\" not shared").data(), 5005,
       "path \"x\" not shared"},
      {"no number", PayloadWriter().I32(0).Text("Error 5005: stays").data(), 0,
       "Error 5005: stays"},
      {"another number in the text", PayloadWriter().I32(6001).Text("Error 6002: x").data(), 6001,
       "Error 6002: x"},
  };
  for (const auto& c : cases) {
    frame.payload = c.payload;
    const Failure failure = DecodeMessage<Failure>(frame);
    EXPECT_EQ(failure.code, c.code) << c.id;
    EXPECT_EQ(failure.text, c.text) << c.id;
  }
}

TEST(ProtocolTest, MessagesThatDoNotReadAsTheirTypeSays) {
  const struct {
    const char* id;
    // Kept apart from the decoder because the last two rows hand over a well-formed frame of one
    // type to be decoded as another.
    FrameType type;
    std::string payload;
    std::function<void(const Frame&)> decode;
  } cases[] = {
      {"hello of another protocol", FrameType::kHello, std::string("QBXQ\x01\x00", 6),
       [](const Frame& f) { DecodeMessage<Hello>(f); }},
      {"hello of this version with bytes left over", FrameType::kHello,
       std::string("QBXP\x01\x00x", 7), [](const Frame& f) { DecodeMessage<Hello>(f); }},
      {"proof cut short", FrameType::kAuth, std::string(31, 'p'),
       [](const Frame& f) { DecodeMessage<Auth>(f); }},
      {"proof with bytes left over", FrameType::kAuth, std::string(33, 'p'),
       [](const Frame& f) { DecodeMessage<Auth>(f); }},
      {"convert to NTX", FrameType::kConvert, PayloadWriter().U32(1).U8(1).Text("R").data(),
       [](const Frame& f) { DecodeMessage<Convert>(f); }},
      {"convert to an unknown type", FrameType::kConvert,
       PayloadWriter().U32(1).U8(200).Text("R").data(),
       [](const Frame& f) { DecodeMessage<Convert>(f); }},
      {"welcome asking a key, nonce cut short", FrameType::kWelcome,
       PayloadWriter().U16(1).U8(1).data() + std::string(31, 'n'),
       [](const Frame& f) { DecodeMessage<Welcome>(f); }},
      {"done with a payload", FrameType::kDone, "x",
       [](const Frame& f) { DecodeMessage<Done>(f); }},
      {"execute for an open result", FrameType::kExecute, Text("SELECT 1"),
       [](const Frame& f) { DecodeMessage<OpenResult>(f); }},
      {"an answer of another type", FrameType::kDone, "",
       [](const Frame& f) {
         TableFound found;
         Failure failure;
         // The answer may be the message expected or a failure; a Done is neither and must throw,
         // not leave both untouched as if an answer had come.
         DecodeAnswer(f, &found, &failure);
       }},
  };
  for (const auto& c : cases) {
    // Filled by hand without ReadFrame, so the error must come from decoding the message and not
    // from reading the frame.
    Frame frame;
    frame.type = c.type;
    frame.payload = c.payload;
    EXPECT_THROW(c.decode(frame), ProtocolError) << c.id;
  }
}

}  // namespace
}  // namespace qbx::net
