// The DBF and FPT writer: the header, records gathered in a buffer and handed to the file in large
// writes, memo blocks, and the last patch of the header. Numbers are formatted by
// xbase/number_format.
#include "xbase/dbf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "xbase/dbf_format.h"
#include "xbase/number_format.h"

namespace qbx::xbase {
namespace {

// A record is built in place in the table file's buffer.
static_assert(kMaxRecordLength <= os::OutputFile::kMaxInPlace);

// Numbers in the table file go low byte first, so 0x0123 is stored as 23 01. Shifting rather than
// copying memory gives the same bytes whatever the host's byte order.
void PutLittle16(char* out, uint32_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutLittle32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The memo file's numbers go high byte first, the reverse of the table's: 0x0123 is stored as 01
// 23. Swapping the two families of helpers would still compile but garble the file.
void PutBig16(char* out, uint32_t v) {
  out[0] = static_cast<char>((v >> 8) & 0xFF);
  out[1] = static_cast<char>(v & 0xFF);
}

void PutBig32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the array unchecked.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Bytes from 0x80 up are letters of the table's code page (names such as those of a Cyrillic
// table), kept as they are.
bool IsFieldNameChar(char c, bool first) {
  // The cast matters where char is signed: a byte from 0x80 up would be negative there and fail
  // the comparison.
  if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
  return !first && ((c >= '0' && c <= '9') || c == '_');
}

}  // namespace

DbfWriter::DbfWriter(const std::string& table_path, const std::string& memo_path,
                     std::vector<FieldSpec> fields, os::Env* env, unsigned code_page)
    : table_path_(table_path),
      memo_path_(memo_path),
      fields_(std::move(fields)),
      code_page_(code_page != 0 ? code_page : os::AnsiCodePage()) {
  // Comes before any file is created, so a refused layout leaves nothing on disk. The narrowing
  // casts in WriteHeader and the fixed-width setters also rely on these checks.
  CheckLayout();
  // Fields lie back to back after the deletion flag: with a flag of f bytes, fields of 10 and 8
  // bytes start at f and f + 10, and the record is f + 18 bytes long.
  size_t offset = kDeletionFlagSize;
  for (const FieldSpec& field : fields_) {
    offsets_.push_back(offset);
    offset += field.length;
    has_memo_ |= field.type == kTypeMemo;
  }
  record_length_ = offset;
  header_length_ = kHeaderSize + kDescriptorSize * fields_.size() + kHeaderTerminatorSize;
  // One block of zeros is enough for SetMemo, whose padding is always shorter than a block.
  memo_padding_.assign(kMemoBlockSize, 0);

  os::Status created = os::OutputFile::CreateNew(env, table_path_, &table_);
  if (!created.ok()) {
    const uint32_t error = created.code();
    throw Error(error == os::kErrorAlreadyExists ? ErrorKind::kFileExists : ErrorKind::kWrite,
                "cannot create the table \"" + table_path_ + "\": " + os::ErrorText(error));
  }
  if (has_memo_) {
    created = os::OutputFile::CreateNew(env, memo_path_, &memo_);
    if (!created.ok()) {
      const uint32_t error = created.code();
      throw Error(error == os::kErrorAlreadyExists ? ErrorKind::kFileExists : ErrorKind::kWrite,
                  "cannot create the memo file \"" + memo_path_ + "\": " + os::ErrorText(error));
    }
  }
  WriteHeader(env->LocalNow());
  // Also sets next_free_block_, which SetMemo needs before the first memo.
  if (has_memo_) WriteMemoHeader();
}

DbfWriter::~DbfWriter() = default;

void DbfWriter::CheckLayout() const {
  // Always throws, so no check below continues after a failure and the switch's default case needs
  // no break.
  auto fail = [](const std::string& what) { throw Error(ErrorKind::kBadLayout, what); };
  if (fields_.empty()) fail("a table needs at least one field");
  if (fields_.size() > kMaxFields) {
    fail("a table holds at most " + std::to_string(kMaxFields) + " fields, not " +
         std::to_string(fields_.size()));
  }
  size_t record_length = kDeletionFlagSize;
  for (const FieldSpec& field : fields_) {
    const std::string& name = field.name;
    bool name_ok = !name.empty() && name.size() <= kMaxFieldNameLength;
    for (size_t i = 0; name_ok && i < name.size(); ++i) name_ok = IsFieldNameChar(name[i], i == 0);
    if (!name_ok) fail("\"" + name + "\" is not a valid field name");
    bool size_ok = false;
    switch (field.type) {
      case kTypeCharacter:
        size_ok = field.length >= 1 && field.length <= kMaxCharacterLength && field.decimals == 0;
        break;
      case kTypeNumeric:
      case kTypeFloat:
        // With decimals, the field needs room for the point and at least one integer digit: length
        // 5 with 3 decimals can hold 9.999, while length 4 with 3 decimals is refused.
        size_ok = field.length >= 1 && field.length <= kMaxNumericLength &&
                  field.decimals <= kMaxNumericDecimals &&
                  (field.decimals == 0 || field.decimals + 2 <= field.length);
        break;
      case kTypeDate:
        size_ok = field.length == kDateLength && field.decimals == 0;
        break;
      case kTypeLogical:
        size_ok = field.length == kLogicalLength && field.decimals == 0;
        break;
      case kTypeMemo:
        size_ok = field.length == kMemoFieldLength && field.decimals == 0;
        break;
      default:
        fail("field " + name + " has the unknown type '" + std::string(1, field.type) + "'");
    }
    if (!size_ok) {
      fail("field " + name + " cannot be " + std::string(1, field.type) + "(" +
           std::to_string(field.length) + "," + std::to_string(field.decimals) + ")");
    }
    record_length += field.length;
  }
  if (record_length > kMaxRecordLength) {
    fail("a record of " + std::to_string(record_length) + " bytes is longer than the " +
         std::to_string(kMaxRecordLength) + " a table allows");
  }
}

void DbfWriter::WriteHeader(const os::LocalTime& today) {
  // Starting from zeros gives every byte not set below a defined value and pads field names
  // shorter than their slot, as memcpy copies no terminator.
  std::vector<char> header(header_length_, 0);
  header[kVersionOffset] = static_cast<char>(has_memo_ ? kVersionWithMemo : kVersionNoMemo);
  // The year is kept as a distance from the base year; a clock outside the range is stored as the
  // nearest end instead of wrapping around in the byte.
  header[kLastUpdateOffset] =
      static_cast<char>(std::clamp(today.year - kLastUpdateYearBase, 0, kLastUpdateYearMax));
  header[kLastUpdateOffset + 1] = static_cast<char>(today.month);
  header[kLastUpdateOffset + 2] = static_cast<char>(today.day);
  // Stays zero until Finish patches it, because the count is not known while records are streaming
  // out.
  PutLittle32(&header[kRecordCountOffset], 0);
  PutLittle16(&header[kHeaderLengthOffset], static_cast<uint32_t>(header_length_));
  PutLittle16(&header[kRecordLengthOffset], static_cast<uint32_t>(record_length_));
  // A code page number above 16 bits is marked as none; cutting it down could name a different
  // page.
  header[kCodePageOffset] = static_cast<char>(
      code_page_ <= 0xFFFF ? CodePageMark(static_cast<uint16_t>(code_page_)) : kCodePageNone);
  for (size_t i = 0; i < fields_.size(); ++i) {
    char* descriptor = &header[kHeaderSize + i * kDescriptorSize];
    std::memcpy(descriptor + kFieldNameOffset, fields_[i].name.data(), fields_[i].name.size());
    descriptor[kFieldTypeOffset] = fields_[i].type;
    PutLittle32(descriptor + kFieldDisplacementOffset, static_cast<uint32_t>(offsets_[i]));
    descriptor[kFieldLengthOffset] = static_cast<char>(fields_[i].length);
    descriptor[kFieldDecimalsOffset] = static_cast<char>(fields_[i].decimals);
  }
  header[header_length_ - kHeaderTerminatorSize] = static_cast<char>(kHeaderTerminator);
  Check(table_->Append(header.data(), header.size()));
}

void DbfWriter::WriteMemoHeader() {
  std::vector<char> header(kMemoHeaderSize, 0);
  next_free_block_ = kMemoFirstBlock;
  PutBig32(&header[kMemoNextFreeOffset], next_free_block_);
  PutBig16(&header[kMemoBlockSizeOffset], kMemoBlockSize);
  Check(memo_->Append(header.data(), header.size()));
}

// Turns a failed file operation into an exception, so callers can write their steps in sequence.
// The constructor does not use it for creating files, as it must tell an existing file from other
// failures.
void DbfWriter::Check(const os::Status& status) const {
  if (!status.ok()) throw Error(ErrorKind::kWrite, status.message());
}

void DbfWriter::BeginRecord() {
  // Counts the new record and the closing end-of-file mark, so Finish still has room for its byte.
  // The count is widened to 64 bits first, so the product cannot wrap before it is compared.
  const uint64_t size_after =
      header_length_ + (uint64_t{record_count_} + 1) * record_length_ + kEndOfFileSize;
  if (size_after > kMaxFileSize || record_count_ >= kMaxRecords) {
    throw Error(ErrorKind::kFileTooLarge, "the table \"" + table_path_ +
                                              "\" would grow past the 2 GiB a table may hold (" +
                                              std::to_string(record_count_) + " records written)");
  }
  // Built where it goes, blank, in the table file's buffer (which touches only the pages its
  // records fill).
  record_ = nullptr;
  // record_ was cleared first, so a failed append cannot leave it pointing at the previous record.
  // The blank fill is what unset fields keep.
  Check(table_->AppendInPlace(record_length_, static_cast<char>(kBlank), &record_));
  // Follows the append, so a record that could not be added is not counted.
  ++record_count_;
  record_[0] = static_cast<char>(kRecordLive);
}

// Bytes are copied unconverted, and the rest of the field keeps the blanks from BeginRecord.
// Setting a field twice in one record with a shorter second text would leave the end of the first.
bool DbfWriter::SetText(int field, const char* data, size_t size) {
  if (size > fields_[field].length) return false;
  std::memcpy(record_ + offsets_[field], data, size);
  return true;
}

// The integer gets zero decimals when the field has some: 42 in a field of length 8 with 2
// decimals becomes three blanks and 42.00.
bool DbfWriter::SetInteger(int field, int64_t value) {
  const FieldSpec& layout = fields_[field];
  return FormatIntegerField(value, layout.length, layout.decimals, record_ + offsets_[field]);
}

// Rounding works on the double's exact binary value: 2.675 is stored slightly below that, so with
// 2 decimals it is written as 2.67.
bool DbfWriter::SetReal(int field, double value) {
  const FieldSpec& layout = fields_[field];
  return FormatRealField(value, layout.length, layout.decimals, record_ + offsets_[field]);
}

bool IsStorableDate(int year, int month, int day) {
  // The month test must stay ahead of DaysInMonth, which the short-circuit then calls only with a
  // valid index.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

// Writes eight digits, year, month, day, with leading zeros: 7 March 2024 becomes 20240307. The
// range check keeps each quotient a single digit, and CheckLayout has fixed the field's length.
bool DbfWriter::SetDate(int field, int year, int month, int day) {
  if (!IsStorableDate(year, month, day)) return false;
  char* out = record_ + offsets_[field];
  out[0] = static_cast<char>('0' + year / 1000);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  out[2] = static_cast<char>('0' + year / 10 % 10);
  out[3] = static_cast<char>('0' + year % 10);
  out[4] = static_cast<char>('0' + month / 10);
  out[5] = static_cast<char>('0' + month % 10);
  out[6] = static_cast<char>('0' + day / 10);
  out[7] = static_cast<char>('0' + day % 10);
  return true;
}

// A field never set stays blank, which is distinct from false.
void DbfWriter::SetLogical(int field, bool value) {
  record_[offsets_[field]] = value ? kLogicalTrue : kLogicalFalse;
}

void DbfWriter::SetMemo(int field, const char* data, size_t size, bool binary) {
  if (size == 0) return;
  // Rounds up to whole blocks, the block header included: a memo that exactly fills one block with
  // its header takes one, and a byte more takes two.
  const uint64_t blocks =
      (kMemoBlockHeaderSize + uint64_t{size} + kMemoBlockSize - 1) / kMemoBlockSize;
  // Checked before anything is written, so a refused memo leaves the file and next_free_block_ as
  // they were. The limit also keeps the size and block number within their 32-bit fields.
  if ((next_free_block_ + blocks) * kMemoBlockSize > kMaxFileSize) {
    throw Error(ErrorKind::kFileTooLarge, "the memo file \"" + memo_path_ +
                                              "\" would grow past the 2 GiB a memo file may hold");
  }
  const uint32_t type = binary ? kMemoTypeBinary : kMemoTypeText;
  const size_t block_bytes = static_cast<size_t>(blocks * kMemoBlockSize);
  if (block_bytes <= os::OutputFile::kMaxInPlace) {
    // The blocks built where they go, in the memo file's buffer, their padding zero.
    char* block = nullptr;
    Check(memo_->AppendInPlace(block_bytes, 0, &block));
    PutBig32(block + kMemoTypeOffset, type);
    PutBig32(block + kMemoLengthOffset, static_cast<uint32_t>(size));
    std::memcpy(block + kMemoBlockHeaderSize, data, size);
  } else {
    // Too large to build in the buffer, so the same layout goes out in three appends: header,
    // data, zero padding.
    char block_header[kMemoBlockHeaderSize];
    PutBig32(block_header + kMemoTypeOffset, type);
    PutBig32(block_header + kMemoLengthOffset, static_cast<uint32_t>(size));
    Check(memo_->Append(block_header, sizeof block_header));
    Check(memo_->Append(data, size));
    Check(memo_->Append(memo_padding_.data(), block_bytes - kMemoBlockHeaderSize - size));
  }
  // The block number always fits the memo field's ten places.
  FormatIntegerField(next_free_block_, kMemoFieldLength, 0, record_ + offsets_[field]);
  // Advanced only after the field has received the memo's first block: if 10 is free and the memo
  // takes 3 blocks, the field gets 10 and the next memo starts at 13. Whole-block writes keep this
  // number in step with the end of the file.
  next_free_block_ += static_cast<uint32_t>(blocks);
}

void DbfWriter::Finish() {
  // A repeated call after success does nothing.
  if (finished_) return;
  record_ = nullptr;
  const char eof = static_cast<char>(kEndOfFile);
  // This append ends the validity of the current record's pointer, which is why record_ was
  // cleared; no setter may be called from here on.
  Check(table_->Append(&eof, kEndOfFileSize));
  char count[4];
  PutLittle32(count, record_count_);
  // Overwrites the zero from WriteHeader, and must come before the close.
  Check(table_->WriteAt(kRecordCountOffset, count, sizeof count));
  Check(table_->Close());
  if (has_memo_) {
    char next_free[4];
    // High byte first, unlike the record count above.
    PutBig32(next_free, next_free_block_);
    Check(memo_->WriteAt(kMemoNextFreeOffset, next_free, sizeof next_free));
    Check(memo_->Close());
  }
  // Set last, so a Finish that throws is not remembered as done.
  finished_ = true;
}

}  // namespace qbx::xbase
