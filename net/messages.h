// The messages of the wire protocol: one type per request and one per answer, each with the frame
// type that carries it, EncodeTo (appends its payload) and DecodeFrom (reads a whole payload, or
// throws ProtocolError when it does not read as the type says). Both ends use these and nothing
// else to read or write a payload; server/PROTOCOL.md names the type of each frame.
//
// A request is answered by its `Answer` type, or by a Failure. Adding a request: a type here with
// its frame type (net/protocol.h), a method of the server's Session and one of the remote session.
#ifndef QBX_NET_MESSAGES_H_
#define QBX_NET_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "net/protocol.h"

namespace qbx::net {

// Answers.

struct Welcome {
  static constexpr FrameType kType = FrameType::kWelcome;
  uint16_t version = kProtocolVersion;
  std::string nonce;  // kNonceSize bytes when the server asks for a key, else empty
  // Set only in answer to a hello that carries its wait: how often the server sends Working
  // while a request of this client runs, in milliseconds (0: never).
  std::optional<uint32_t> keep_alive_ms;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct Done {
  static constexpr FrameType kType = FrameType::kDone;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct ResultOpened {
  static constexpr FrameType kType = FrameType::kResultOpened;
  uint32_t result_id = 0;  // 0: the last statement gave no result set
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct Converted {
  static constexpr FrameType kType = FrameType::kConverted;
  std::string table_path;  // client paths
  std::string memo_path;   // "" when no memo file was written
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct TableFound {
  static constexpr FrameType kType = FrameType::kTableFound;
  std::string path;  // client path of the table file
  std::string name;  // its SQL name
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// The answer to LoadRows: every row stored (refused_row 0), or the row that was refused, from 1,
// with the engine's error for it; the rows before it are stored, the load takes no more.
struct RowsLoaded {
  static constexpr FrameType kType = FrameType::kRowsLoaded;
  uint32_t refused_row = 0;
  int32_t code = 0;  // the engine's error number, or 0
  std::string text;  // without the number
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// Sent while a request runs, before its answer, to a client whose hello asked for it: the server
// is still at work on it.
struct Working {
  static constexpr FrameType kType = FrameType::kWorking;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// A request that failed: the engine's error number (0 for a failure without one) and its text,
// without the number. On the wire the text goes as the whole message, "Error <code>: <text>"
// when there is a number; DecodeFrom takes the number off again.
struct Failure {
  static constexpr FrameType kType = FrameType::kFailure;
  int32_t code = 0;
  std::string text;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// Requests.

struct Hello {
  static constexpr FrameType kType = FrameType::kHello;
  using Answer = Welcome;
  uint16_t version = kProtocolVersion;
  // The longest the client waits for any frame while a request runs, in milliseconds: a hello
  // that carries it asks for Working frames often enough to keep within it. A hello of an older
  // client has none.
  std::optional<uint32_t> wait_ms;
  void EncodeTo(std::string* out) const;
  // A hello without the protocol's magic is a ProtocolError: the peer speaks something else. A
  // hello of this version has nothing after its version but the wait, when it has that; what
  // follows another version is left unread, for the hellos of later versions.
  void DecodeFrom(const std::string& payload);
};

struct Auth {
  static constexpr FrameType kType = FrameType::kAuth;
  using Answer = Done;
  std::string proof;  // kKeyProofSize bytes, the whole payload, checked by CheckKeyProof
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct Open {
  static constexpr FrameType kType = FrameType::kOpen;
  using Answer = Done;
  std::string path;  // the connect path, as the client names it
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct Execute {
  static constexpr FrameType kType = FrameType::kExecute;
  using Answer = Done;
  std::string sql;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct OpenResult {
  static constexpr FrameType kType = FrameType::kOpenResult;
  using Answer = ResultOpened;
  std::string sql;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// A result set written as a CDX table, the one kind of table a conversion writes. The payload
// keeps a table type byte, always kCdxTableType: this codec is the one place that knows it, and
// a request with any other value does not read as the type says.
struct Convert {
  static constexpr FrameType kType = FrameType::kConvert;
  using Answer = Converted;
  static constexpr uint8_t kCdxTableType = 2;
  // Version 3: the result set the connection's latest OpenResult opened, none when that one
  // failed or gave none (no result set has the id 0).
  static constexpr uint32_t kLatestResult = 0;
  uint32_t result_id = 0;
  std::string path;  // client path of the new table
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct FindTable {
  static constexpr FrameType kType = FrameType::kFindTable;
  using Answer = TableFound;
  std::string name;  // a table name, file name or path
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct CopyStructure {
  static constexpr FrameType kType = FrameType::kCopyStructure;
  using Answer = Done;
  std::string table_path;  // client path, as TableFound gave it
  std::string table_name;
  std::string target_path;  // client path of the new table
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// Version 2: a new table filled by the rows of LoadRows requests and moved into place by
// FinishLoad, or abandoned (AbandonLoad, or the end of the connection). One at a time.
struct BeginLoad {
  static constexpr FrameType kType = FrameType::kBeginLoad;
  using Answer = Done;
  std::string sql;  // one CREATE TABLE statement
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct LoadRows {
  static constexpr FrameType kType = FrameType::kLoadRows;
  using Answer = RowsLoaded;
  uint32_t rows = 0;
  std::string data;  // the rest of the payload: the rows packed as engine::LoadRows packs them
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct FinishLoad {
  static constexpr FrameType kType = FrameType::kFinishLoad;
  using Answer = Done;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct AbandonLoad {
  static constexpr FrameType kType = FrameType::kAbandonLoad;
  using Answer = Done;  // also when no load is open
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct CloseResult {
  static constexpr FrameType kType = FrameType::kCloseResult;
  using Answer = Done;
  uint32_t result_id = 0;  // an id not open is no error
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

struct Close {
  static constexpr FrameType kType = FrameType::kClose;
  using Answer = Done;
  void EncodeTo(std::string* out) const;
  void DecodeFrom(const std::string& payload);
};

// The bytes of `message` as one frame of its type. Throws ProtocolError when it is too long.
template <typename Message>
std::string EncodeMessage(const Message& message) {
  std::string payload;
  message.EncodeTo(&payload);
  return EncodeFrame(Message::kType, payload);
}

template <typename Message>
void WriteMessage(Stream& stream, const Message& message) {
  const std::string bytes = EncodeMessage(message);
  stream.WriteAll(bytes.data(), bytes.size());
}

// Reads `frame` as a message of type `Message`. Throws ProtocolError when the frame is of another
// type or its payload does not read as the type says.
template <typename Message>
Message DecodeMessage(const Frame& frame) {
  if (frame.type != Message::kType) {
    throw ProtocolError("a frame of type " + std::to_string(static_cast<int>(frame.type)) +
                        " where " + std::to_string(static_cast<int>(Message::kType)) + " belongs");
  }
  Message message;
  message.DecodeFrom(frame.payload);
  return message;
}

// Writes the LoadRows of `rows` rows packed in `data`, the bytes written from where they are (in
// two writes) in place of a copy into a message. Throws ProtocolError when they do not fit a frame.
void WriteLoadRows(Stream& stream, uint32_t rows, const std::string& data);

// Reads the answer `frame`: returns true with `*answer` set, or false with `*failure` set when
// the frame is a Failure. Throws ProtocolError as DecodeMessage does.
template <typename Answer>
bool DecodeAnswer(const Frame& frame, Answer* answer, Failure* failure) {
  if (frame.type == FrameType::kFailure) {
    *failure = DecodeMessage<Failure>(frame);
    return false;
  }
  *answer = DecodeMessage<Answer>(frame);
  return true;
}

}  // namespace qbx::net

#endif  // QBX_NET_MESSAGES_H_
