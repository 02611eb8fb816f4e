// The payloads of the wire protocol's messages, as server/PROTOCOL.md describes them.
#include "net/messages.h"

namespace qbx::net {
namespace {

// Reads a payload of one text.
std::string DecodeText(const std::string& payload) {
  // Reading the text and then calling End makes the payload exactly one length-prefixed text: too
  // few bytes throw in Text, extra bytes throw in End.
  PayloadReader in(payload);
  std::string text = in.Text();
  in.End();
  return text;
}

// For messages without fields: a single byte in the payload is a ProtocolError.
void DecodeEmpty(const std::string& payload) { PayloadReader(payload).End(); }

// Shared by the encoders and decoders of Failure and RowsLoaded, so that what one end puts before
// the text the other can take off exactly. Code 12 gives "Error 12: ", ten characters.
std::string FailurePrefix(int32_t code) { return "Error " + std::to_string(code) + ": "; }

}  // namespace

void Welcome::EncodeTo(std::string* out) const {
  PayloadWriter writer;
  // The nonce goes without a length, only a flag byte before it. The decoder takes kNonceSize
  // bytes after a nonzero flag, so a nonce of another size would shift or break what follows.
  writer.U16(version).U8(nonce.empty() ? 0 : 1).Bytes(nonce);
  if (keep_alive_ms.has_value()) writer.U32(*keep_alive_ms);
  *out += writer.data();
}

void Welcome::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  version = in.U16();
  nonce = in.U8() != 0 ? in.Bytes(kNonceSize) : "";
  // Cleared first, so an object used again keeps no value from an earlier message. Whether the
  // field was sent shows only in whether bytes remain after the nonce.
  keep_alive_ms.reset();
  if (!in.AtEnd()) keep_alive_ms = in.U32();
  in.End();
}

void Working::EncodeTo(std::string*) const {}

void Working::DecodeFrom(const std::string& payload) { DecodeEmpty(payload); }

void Done::EncodeTo(std::string*) const {}

void Done::DecodeFrom(const std::string& payload) { DecodeEmpty(payload); }

void ResultOpened::EncodeTo(std::string* out) const {
  *out += PayloadWriter().U32(result_id).data();
}

void ResultOpened::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  result_id = in.U32();
  in.End();
}

void Converted::EncodeTo(std::string* out) const {
  *out += PayloadWriter().Text(table_path).Text(memo_path).data();
}

void Converted::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  table_path = in.Text();
  memo_path = in.Text();
  in.End();
}

void TableFound::EncodeTo(std::string* out) const {
  *out += PayloadWriter().Text(path).Text(name).data();
}

void TableFound::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  path = in.Text();
  name = in.Text();
  in.End();
}

// The prefix is part of the text on the wire and counts towards the text size limit. Zero and
// negative codes send the text unchanged.
void Failure::EncodeTo(std::string* out) const {
  *out += PayloadWriter().I32(code).Text(code > 0 ? FailurePrefix(code) + text : text).data();
}

void Failure::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  code = in.I32();
  text = in.Text();
  in.End();
  if (code > 0) {
    const std::string prefix = FailurePrefix(code);
    // The prefix is removed only when it matches the code just read; any other text stays whole.
    // With code 12, "Error 12: no table" becomes "no table". A text shorter than the prefix simply
    // compares unequal.
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  }
}

void Hello::EncodeTo(std::string* out) const {
  PayloadWriter writer;
  writer.U32(kProtocolMagic).U16(version);
  if (wait_ms.has_value()) writer.U32(*wait_ms);
  *out += writer.data();
}

void Hello::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  // The magic is checked before anything else is read, so a peer speaking something else gets this
  // error and not one about a later field.
  if (in.U32() != kProtocolMagic) throw ProtocolError("a hello of another protocol");
  version = in.U16();
  // Reset before the early return below, so a hello of another version leaves no wait from an
  // earlier decode. The version stays set for the caller to answer.
  wait_ms.reset();
  if (version < kOldestProtocolVersion || version > kProtocolVersion) return;
  // A hello of a version spoken here is the magic, the version and, from a client that says how
  // long it waits, that wait; nothing more. What follows another version is not read: a later
  // version may send more, and is answered which version this server speaks.
  if (!in.AtEnd()) wait_ms = in.U32();
  in.End();
}

void Auth::EncodeTo(std::string* out) const { *out += proof; }

void Auth::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  // The proof has no length before it: taking kKeyProofSize bytes and then requiring the end
  // refuses a shorter or longer one before it reaches CheckKeyProof.
  proof = in.Bytes(kKeyProofSize);
  in.End();
}

void Open::EncodeTo(std::string* out) const { *out += PayloadWriter().Text(path).data(); }

void Open::DecodeFrom(const std::string& payload) { path = DecodeText(payload); }

void Execute::EncodeTo(std::string* out) const { *out += PayloadWriter().Text(sql).data(); }

void Execute::DecodeFrom(const std::string& payload) { sql = DecodeText(payload); }

void OpenResult::EncodeTo(std::string* out) const { *out += PayloadWriter().Text(sql).data(); }

void OpenResult::DecodeFrom(const std::string& payload) { sql = DecodeText(payload); }

void Convert::EncodeTo(std::string* out) const {
  *out += PayloadWriter().U32(result_id).U8(kCdxTableType).Text(path).data();
}

void Convert::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  result_id = in.U32();
  const uint8_t table_type = in.U8();
  path = in.Text();
  // The payload's shape is checked before the table type, so a cut or overlong payload is reported
  // as such even when its type byte is wrong too.
  in.End();
  if (table_type != kCdxTableType) {
    throw ProtocolError("a conversion to table type " + std::to_string(table_type) +
                        " (results are written only as CDX tables, type " +
                        std::to_string(kCdxTableType) + ")");
  }
}

void FindTable::EncodeTo(std::string* out) const { *out += PayloadWriter().Text(name).data(); }

void FindTable::DecodeFrom(const std::string& payload) { name = DecodeText(payload); }

void CopyStructure::EncodeTo(std::string* out) const {
  *out += PayloadWriter().Text(table_path).Text(table_name).Text(target_path).data();
}

void CopyStructure::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  table_path = in.Text();
  table_name = in.Text();
  target_path = in.Text();
  in.End();
}

void CloseResult::EncodeTo(std::string* out) const {
  *out += PayloadWriter().U32(result_id).data();
}

void CloseResult::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  result_id = in.U32();
  in.End();
}

void RowsLoaded::EncodeTo(std::string* out) const {
  PayloadWriter writer;
  writer.U32(refused_row);
  // A load stored in full answers with the row number alone, four bytes; code and text are then
  // not sent, whatever they hold.
  if (refused_row != 0) writer.I32(code).Text(code > 0 ? FailurePrefix(code) + text : text);
  *out += writer.data();
}

void RowsLoaded::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  refused_row = in.U32();
  // Both are cleared because a payload with refused_row 0 does not carry them, and a reused object
  // would otherwise still show an earlier refusal.
  code = 0;
  text.clear();
  if (refused_row != 0) {
    code = in.I32();
    text = in.Text();
    const std::string prefix = FailurePrefix(code);
    if (code > 0 && text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  }
  // With refused_row 0 this also refuses an error sent along with a success.
  in.End();
}

void BeginLoad::EncodeTo(std::string* out) const { *out += PayloadWriter().Text(sql).data(); }

void BeginLoad::DecodeFrom(const std::string& payload) { sql = DecodeText(payload); }

// The rows follow the count without a length of their own; the frame's length bounds them. They
// are therefore not held to the size limit that Text sets, only to that of the frame.
void LoadRows::EncodeTo(std::string* out) const {
  *out += PayloadWriter().U32(rows).data();
  *out += data;
}

void LoadRows::DecodeFrom(const std::string& payload) {
  PayloadReader in(payload);
  rows = in.U32();
  // U32 has already thrown for a payload under four bytes, so the offset is always within it;
  // exactly four bytes give empty data. There is no End call, as everything after the count
  // belongs to the rows, whose packing is not checked here.
  data = payload.substr(4);
}

void WriteLoadRows(Stream& stream, uint32_t rows, const std::string& data) {
  // The frame of a LoadRows with no rows, its length then made that of the whole.
  std::string head = EncodeMessage(LoadRows{rows, std::string()});
  // The head is nine bytes: four of length, one of type, four of row count. The length field does
  // not count itself, so the data may take kMaxFrameSize - 5 bytes. Testing this before the cast
  // below keeps the sum from being cut to 32 bits, and before the first write keeps a refused load
  // from leaving half a frame on the stream.
  if (data.size() > kMaxFrameSize - head.size() + 4) {
    throw ProtocolError("a frame of " + std::to_string(head.size() - 4 + data.size()) +
                        " bytes is longer than the protocol allows (" +
                        std::to_string(kMaxFrameSize) + ")");
  }
  const auto size = static_cast<uint32_t>(head.size() - 4 + data.size());
  // Overwrites the length EncodeMessage wrote for an empty data, lowest byte first as PutU32 does.
  // For 100 bytes of data, size is 5 + 100 = 105 and the four bytes are 0x69, 0, 0, 0.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(size >> (8 * i));
  // Both writes make up one frame, so nothing else may be written to the stream between them.
  stream.WriteAll(head.data(), head.size());
  stream.WriteAll(data.data(), data.size());
}

void FinishLoad::EncodeTo(std::string*) const {}

void FinishLoad::DecodeFrom(const std::string& payload) { DecodeEmpty(payload); }

void AbandonLoad::EncodeTo(std::string*) const {}

void AbandonLoad::DecodeFrom(const std::string& payload) { DecodeEmpty(payload); }

void Close::EncodeTo(std::string*) const {}

void Close::DecodeFrom(const std::string& payload) { DecodeEmpty(payload); }

}  // namespace qbx::net
