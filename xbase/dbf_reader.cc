// The DBF and FPT reader. It trusts nothing in the files: every length, offset and memo reference
// is checked against the file sizes before it is used, and a failure names the file, and the record
// and field where there is one.
#include "xbase/dbf_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/ascii.h"
#include "os/exception.h"
#include "xbase/dbf_format.h"

namespace qbx::xbase {
namespace {

constexpr char kNullFlagsName[] = "_NullFlags";

// The bytes are combined by shifts, so the result does not depend on the byte order of the
// machine: 0x61 0x01 gives 0x0161 = 353.
uint32_t Little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The top byte is widened to uint32_t before its shift, because a byte of 0x80 or more moved up 24
// places would not fit in a signed int. The lower three bytes fit as they are.
uint32_t Little32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Little64(const unsigned char* p) {
  return Little32(p) | (uint64_t{Little32(p + 4)} << 32);
}
uint32_t Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// File bytes go through unsigned char before any arithmetic. Where plain char is signed, a byte of
// 0xE9 would otherwise count as -23 and spoil the sums in Little32 and its siblings.
const unsigned char* Bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

std::string Hex(uint8_t byte) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", byte);
  return hex;
}

// Trailing blanks and trailing NULs are both cut, but with `left` only blanks are cut at the
// front. Character fields pass false, as their leading blanks belong to the value. Data of nothing
// but padding gives "".
std::string Trim(const char* data, size_t size, bool left) {
  size_t begin = 0, end = size;
  while (end > begin && (data[end - 1] == kBlank || data[end - 1] == '\0')) --end;
  while (left && begin < end && data[begin] == kBlank) ++begin;
  return std::string(data + begin, end - begin);
}

// Only spaces count, not NULs. An empty range is blank as well, so a character field of length 0
// comes out blank on every record.
bool IsBlank(const char* data, size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == kBlank; });
}

bool IsVisualFoxProVersion(uint8_t version) {
  return version == kVersionVisualFoxPro || version == kVersionVisualFoxProAutoinc ||
         version == kVersionVisualFoxProVarchar;
}

// The calendar date of a day counted from 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that start in March, the leap day is the
  // last day of a year and needs no special case below.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // lowered first to round down; `doe` then stays within 0 to 146096 for dates before the epoch
  // too.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Year of the era, with the leap days taken out before dividing by 365. For 1970-01-01, days is
  // 719468, era 4 and doe 135080, which gives (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March = 0, using the 153 days that five months from March take. Continuing
  // with 1970-01-01: doy is 306, mp is 10, the day is 1 and the month 10 - 9 = 1. January and
  // February belong to the March year before, hence the 1 added to the year: 369 + 1600 + 1 =
  // 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Julian day 2440588 with 0 ms gives "1970-01-01 00:00:00".
std::string DateTimeText(uint32_t julian_day, uint32_t milliseconds) {
  int64_t days = static_cast<int64_t>(julian_day) - kJulianDayOf1970;
  // Rounds to the nearest second, which can reach the next day: 86399600 ms becomes 86400 s. The
  // whole days are therefore carried into `days` before the date is computed, and the time shows
  // as 00:00:00 of the following day.
  uint64_t seconds = (uint64_t{milliseconds} + 500) / 1000;
  days += static_cast<int64_t>(seconds / 86400);
  seconds %= 86400;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(year),
                month, day, static_cast<unsigned>(seconds / 3600),
                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

// The sign is written apart from the digits, since the whole part alone would lose it for small
// amounts: -5 gives "-0.0005" and -12345 gives "-1.2345".
std::string CurrencyText(int64_t ten_thousandths) {
  const bool negative = ten_thousandths < 0;
  // The magnitude as unsigned, so that the smallest int64 has one too.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ten_thousandths)
                                      : static_cast<uint64_t>(ten_thousandths);
  char text[40];
  std::snprintf(text, sizeof text, "%s%llu.%04llu", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / 10000),
                static_cast<unsigned long long>(magnitude % 10000));
  return text;
}

// The shortest decimal that reads back as `value`.
std::string DoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[40];
  // Tries one more significant digit each round and stops at the first text that strtod turns back
  // into the same value, so 0.1 stays "0.1". Seventeen digits are enough for any finite IEEE
  // double, so the last round leaves a faithful text.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

// Gives "none" for mark 0 and "" for a mark that is not in the list, so a caller can tell the two
// apart. The marks are the same as in kCodePageMarks; one added there needs its name here.
std::string CodePageName(uint8_t mark) {
  struct Entry {
    uint8_t mark;
    const char* name;
  };
  static const Entry kCodePages[] = {
      {0x01, "MS-DOS 437"},      {0x02, "MS-DOS 850"},      {0x03, "Windows ANSI 1252"},
      {0x04, "Macintosh 10000"}, {0x64, "MS-DOS 852"},      {0x65, "MS-DOS 866"},
      {0x66, "MS-DOS 865"},      {0x67, "MS-DOS 861"},      {0x68, "MS-DOS 895"},
      {0x69, "MS-DOS 620"},      {0x6A, "MS-DOS 737"},      {0x6B, "MS-DOS 857"},
      {0x78, "Windows 950"},     {0x79, "Windows 949"},     {0x7A, "Windows 936"},
      {0x7B, "Windows 932"},     {0x7C, "Windows 874"},     {0x7D, "Windows 1255"},
      {0x7E, "Windows 1256"},    {0x96, "Macintosh 10007"}, {0x97, "Macintosh 10029"},
      {0x98, "Macintosh 10006"}, {0xC8, "Windows 1250"},    {0xC9, "Windows 1251"},
      {0xCA, "Windows 1254"},    {0xCB, "Windows 1253"},
  };
  if (mark == 0) return "none";
  for (const Entry& e : kCodePages) {
    if (e.mark == mark) return e.name;
  }
  return "";
}

// The order matters: ReadHeader sets the record length, the fields and the version, which the
// record buffer and OpenMemoFile depend on. A table without memo fields never has a memo file
// opened, whatever its version byte says.
DbfReader::DbfReader(const std::string& dbf_path) : path_(dbf_path) {
  if (!table_.Open(dbf_path)) throw Exception("cannot open the table \"" + dbf_path + "\"");
  ReadHeader();
  // At least one byte long, because ReadHeader accepts only a record length of the deletion flag
  // plus the fields. That lets deleted() look at byte 0 even before the first Next, when it
  // answers false.
  raw_record_.assign(record_length_, '\0');
  if (std::any_of(fields_.begin(), fields_.end(), [](const DbfField& f) { return f.memo; })) {
    OpenMemoFile();
  }
}

bool DbfReader::visual_foxpro() const { return IsVisualFoxProVersion(version_); }

void DbfReader::Fail(const std::string& what) const {
  throw Exception("\"" + path_ + "\" is not a valid table: " + what);
}

// Next has already advanced next_record_ when a field is decoded, so the number shown counts from
// 1 and is that of the record being read.
void DbfReader::FailAt(const DbfField& field, const std::string& what) const {
  Fail("record " + std::to_string(next_record_) + ", field " + field.name + ": " + what);
}

void DbfReader::ReadHeader() {
  unsigned char header[kHeaderSize];
  if (!table_.Read(0, kHeaderSize, reinterpret_cast<char*>(header))) {
    Fail("it is shorter than a table header (" + std::to_string(table_.size()) + " bytes)");
  }
  version_ = header[kVersionOffset];
  // Set before the version check, which uses it, and needed later to choose the memo file's
  // extension and block layout.
  dbt_ = version_ == kVersionDbase3Memo || version_ == kVersionDbase4Memo;
  if (version_ != kVersionNoMemo && version_ != kVersionWithMemo && version_ != kVersionFoxBase &&
      !dbt_ && !visual_foxpro()) {
    Fail("its version byte " + Hex(version_) +
         " is not that of a FoxBASE, dBASE III or IV, FoxPro 2.x or Visual FoxPro table");
  }
  update_year_ = header[kLastUpdateOffset];
  update_month_ = header[kLastUpdateOffset + 1];
  update_day_ = header[kLastUpdateOffset + 2];
  record_count_ = Little32(header + kRecordCountOffset);
  header_length_ = Little16(header + kHeaderLengthOffset);
  record_length_ = Little16(header + kRecordLengthOffset);
  code_page_ = header[kCodePageOffset];

  // At least 33 bytes: the fixed header and the terminator. This keeps the subtraction below from
  // wrapping and leaves `descriptors` with at least one byte to read into.
  if (header_length_ < kHeaderSize + kHeaderTerminatorSize || header_length_ > table_.size()) {
    Fail("its header length " + std::to_string(header_length_) + " is not possible in a file of " +
         std::to_string(table_.size()) + " bytes");
  }
  std::string descriptors(header_length_ - kHeaderSize, '\0');
  if (!table_.Read(kHeaderSize, descriptors.size(), &descriptors[0])) {
    Fail("its header cannot be read");
  }
  ReadDescriptors(descriptors);

  // The record length must be exactly the deletion flag plus all fields, hidden null flags
  // included: fields of 10 and 8 bytes need 19. Since every field offset comes from the same sum,
  // this check keeps each field inside the record buffer, and it also rules out a record length of
  // 0 before the division below.
  size_t offset = kDeletionFlagSize;
  for (const DbfField& field : all_fields_) offset += field.length;
  if (offset != record_length_) {
    Fail("its record length " + std::to_string(record_length_) + " is not the " +
         std::to_string(offset) + " its fields take");
  }
  // Counts the whole records that fit after the header, so bytes left over at the end, such as an
  // end-of-file mark, do no harm. In a file of 1000 bytes with a header of 97 and records of 19,
  // 903 / 19 gives room for 47; a count of 48 fails.
  const uint64_t room = (table_.size() - header_length_) / record_length_;
  if (room < record_count_) {
    Fail("its header counts " + std::to_string(record_count_) + " records, but the file ends in " +
         "record " + std::to_string(room + 1));
  }
}

// Works in two passes: it first counts the descriptors up to the terminator, then checks and
// stores each one. all_fields_ receives every field in file order, fields_ only those whose values
// Next returns.
void DbfReader::ReadDescriptors(const std::string& descriptors) {
  // The descriptors run up to the terminator; Visual FoxPro tables have the backlink after it.
  // Some writers end them with a line feed in place of the carriage return.
  auto is_terminator = [&](size_t slot) {
    // Only the first byte of a slot is tested, where a field's name would begin. The loop below
    // asks this only after checking that the slot starts inside the buffer.
    const unsigned char c = static_cast<unsigned char>(descriptors[slot * kDescriptorSize]);
    return c == kHeaderTerminator || c == kHeaderTerminatorLineFeed;
  };
  size_t count = 0;
  while (count * kDescriptorSize < descriptors.size() && !is_terminator(count)) {
    // A slot that starts inside the header but does not end there is refused, so the second pass
    // can read all 32 bytes of each counted descriptor.
    if ((count + 1) * kDescriptorSize > descriptors.size()) {
      Fail("field descriptor " + std::to_string(count + 1) + " runs past the header length " +
           std::to_string(header_length_));
    }
    ++count;
  }
  if (count * kDescriptorSize >= descriptors.size()) {
    Fail("its field descriptors do not end with the terminator byte within the header");
  }
  // Measured from the start of the file, as header_length_ is. With two fields it is 32 + 64 + 1 =
  // 97, so a Visual FoxPro header must be at least 360 bytes long.
  const size_t end = kHeaderSize + count * kDescriptorSize + kHeaderTerminatorSize;
  if (visual_foxpro() && end + kBacklinkSize > header_length_) {
    Fail("its header has no room for the " + std::to_string(kBacklinkSize) +
         "-byte backlink of a Visual FoxPro table");
  }
  // A table may have no fields (a shapefile's attributes when there are none): its records are
  // the deletion flag alone.

  size_t offset = kDeletionFlagSize;
  int null_bits = 0;
  bool seen_null_flags = false;
  for (size_t i = 0; i < count; ++i) {
    const char* d = descriptors.data() + i * kDescriptorSize;
    DbfField field;
    // A name that fills all 11 bytes has no NUL after it, so the search for its end is bounded by
    // the field's size.
    field.name.assign(d + kFieldNameOffset, strnlen(d + kFieldNameOffset, kFieldNameSize));
    field.type = d[kFieldTypeOffset];
    field.length = static_cast<unsigned char>(d[kFieldLengthOffset]);
    field.decimals = static_cast<unsigned char>(d[kFieldDecimalsOffset]);
    // The flags byte is read only for Visual FoxPro versions. In other tables it is taken as 0, so
    // whatever it holds cannot make a field nullable or binary.
    field.flags = visual_foxpro() ? static_cast<uint8_t>(d[kFieldFlagsOffset]) : 0;
    // The offset is the running sum of the lengths; the displacement stored in the descriptor is
    // not consulted.
    field.offset = offset;
    const std::string which = "field " + std::to_string(i + 1) + " (" + field.name + ")";
    // Accepts either of two lengths; types with a single valid length pass it twice. Decode reads
    // fixed numbers of bytes from the binary types and relies on this check.
    auto need_length = [&](size_t a, size_t b, const char* what) {
      if (field.length != a && field.length != b) {
        Fail(which + " of type " + std::string(1, field.type) + " has the length " +
             std::to_string(field.length) + "; it must be " + what);
      }
    };
    if (field.name.empty()) Fail(which + " has no name");
    switch (field.type) {
      case kTypeCharacter:  // of any length: 0 from some writers, a field that is always empty
        break;
      case kTypeNumeric:
      case kTypeFloat:
        // Wider than the 20 places that dBASE writes (as GDAL writes them) is taken too.
        if (field.length == 0) Fail(which + " has a length of 0");
        // A length of 5 takes up to 4 decimals; 5 decimals fail.
        if (field.decimals >= field.length && field.decimals != 0) {
          Fail(which + " has " + std::to_string(field.decimals) +
               " decimals, not fewer than its length " + std::to_string(field.length));
        }
        break;
      case kTypeDate:
        need_length(kDateLength, kDateLength, "8");
        break;
      case kTypeLogical:
        need_length(kLogicalLength, kLogicalLength, "1");
        break;
      case kTypeMemo:
      case kTypeGeneral:
      case kTypePicture:
        need_length(kMemoFieldLength, kBinaryMemoFieldLength, "10 or 4");
        field.memo = true;
        // General and Picture memos are always bytes, a plain memo only when its flag says so. For
        // FPT files, ReadMemo may still mark a single value as binary by its block's type.
        field.binary = field.type != kTypeMemo || (field.flags & kFieldFlagBinary) != 0;
        break;
      case kTypeInteger:
        need_length(kIntegerFieldLength, kIntegerFieldLength, "4");
        break;
      case kTypeCurrency:
      case kTypeDateTime:
      case kTypeDouble:
        need_length(kBinaryFieldLength, kBinaryFieldLength, "8");
        break;
      case kTypeNullFlags:
        if (seen_null_flags) Fail(which + " is a second null flags field");
        seen_null_flags = true;
        break;
      case 'V':
      case 'Q':
      case 'W':
        Fail(which + " has the type " + std::string(1, field.type) +
             " (a Visual FoxPro 9 varchar, varbinary or blob field), which is not read");
      default:
        Fail(which + " has the unknown type '" + std::string(1, field.type) + "'");
    }
    // Bits are given out in field order to nullable fields alone. If the first and third of three
    // fields are nullable, they get bits 0 and 1, and the second takes no bit.
    if (field.type != kTypeNullFlags && (field.flags & kFieldFlagNullable) != 0) {
      field.null_bit = null_bits++;
    }
    offset += field.length;
    all_fields_.push_back(field);
  }
  // null_flags_ points into all_fields_, so it is set only now that the vector has stopped
  // growing; adding a field later could leave it dangling. The flags field stays out of fields_,
  // but its bytes still count in the record length.
  null_flags_ = nullptr;
  for (const DbfField& field : all_fields_) {
    if (field.type == kTypeNullFlags) {
      null_flags_ = &field;
    } else {
      fields_.push_back(field);
    }
  }
  if (null_bits > 0 && null_flags_ == nullptr) {
    // Some writers flag fields as nullable without the field that would hold the flags: no value
    // of such a table can be null.
    for (DbfField& field : fields_) field.null_bit = -1;
  } else if (null_bits > 0 && null_flags_->length * 8 < size_t(null_bits)) {
    // Each byte holds eight flags, so nine nullable fields need a flags field of two bytes. Next
    // indexes the flags without a further check and depends on this one.
    Fail("it has " + std::to_string(null_bits) + " fields that may be null, but its " +
         kNullFlagsName + " field has room for only " + std::to_string(null_flags_->length * 8) +
         " flags");
  }
}

void DbfReader::OpenMemoFile() {
  if (version_ == kVersionNoMemo || version_ == kVersionFoxBase) {
    Fail("its version byte " + Hex(version_) + " says it has no memo file, but it has memo fields");
  }
  const char* memo_extension = dbt_ ? kDbtMemoExtension : kMemoExtension;
  memo_path_ = MemoPathForTable(path_, memo_extension);
  if (!memo_.Open(memo_path_)) {
    // Copied from a system that ignores case, the pair may be t.dbf and t.fpt.
    std::string lower = memo_path_;
    // MemoPathForTable ends the path with exactly this extension, so the last characters can be
    // lowered alone; the rest of the path keeps its case.
    const size_t extension = lower.size() - std::strlen(memo_extension);
    lower.replace(extension, std::string::npos, os::AsciiLower(lower.substr(extension)));
    if (!memo_.Open(lower)) throw Exception("cannot open the memo file \"" + memo_path_ + "\"");
    memo_path_ = lower;
  }
  unsigned char header[kMemoHeaderSize];
  if (!memo_.Read(0, kMemoHeaderSize, reinterpret_cast<char*>(header))) {
    throw Exception("\"" + memo_path_ + "\" is not a memo file: it is shorter than its header");
  }
  if (dbt_) {
    memo_block_size_ = kDbtBlockSize;
    if (version_ == kVersionDbase4Memo) {
      // dBASE IV makes blocks of 512 bytes times its SET BLOCKSIZE; any other value in the header
      // is not a block size dBASE wrote, and the default is taken.
      const uint32_t size = Little16(header + kDbtBlockSizeOffset);
      // A stored 1024 is used as it is, while 0 or 100 leaves the block size at 512.
      if (size != 0 && size % kDbtBlockSize == 0) memo_block_size_ = size;
    }
    return;
  }
  // A block size of 0 would put every memo at offset 0 of the file, so it is refused here, once
  // for all records.
  memo_block_size_ = Big16(header + kMemoBlockSizeOffset);
  if (memo_block_size_ == 0) {
    throw Exception("\"" + memo_path_ + "\" is not a memo file: its block size is 0");
  }
}

bool DbfReader::deleted() const {
  return static_cast<unsigned char>(raw_record_[0]) == kRecordDeleted;
}

// Returns the records in file order, deleted ones included; the caller asks deleted() about the
// record just read. False means that the header's record count is reached, while a failed read
// throws.
bool DbfReader::Next(std::vector<DbfCell>* cells) {
  if (next_record_ >= record_count_) return false;
  // Widened to 64 bits before multiplying: 100000000 records of 65 bytes are 6.5 billion bytes,
  // more than 32 bits hold.
  const uint64_t start = header_length_ + uint64_t{next_record_} * record_length_;
  // Advanced before the read and the decoding, so that failure messages give the number of this
  // record counted from 1.
  ++next_record_;
  if (!table_.Read(start, record_length_, &raw_record_[0])) {
    Fail("record " + std::to_string(next_record_) + " cannot be read");
  }
  // The caller may pass the same vector for each record, so every cell still holds the previous
  // record's values. The loop resets them, and Decode sets only what differs.
  cells->resize(fields_.size());
  const unsigned char* null_flags =
      null_flags_ != nullptr ? Bytes(raw_record_.data() + null_flags_->offset) : nullptr;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const DbfField& field = fields_[i];
    DbfCell& cell = (*cells)[i];
    cell.text.clear();
    cell.binary = field.binary;
    cell.overflow = false;
    // Bit 10 is bit 2 of the second flags byte. The pointer is not null whenever a field has a
    // bit, because ReadDescriptors sets all bits to -1 in a table without a flags field.
    cell.null =
        field.null_bit >= 0 && ((null_flags[field.null_bit / 8] >> (field.null_bit % 8)) & 1);
    // A null cell counts as blank too and is not decoded, so leftover bytes in its field cannot
    // cause a failure.
    cell.blank = cell.null;
    if (!cell.null) Decode(field, raw_record_.data() + field.offset, &cell);
  }
  return true;
}

// Expects a cell that Next has reset. The binary types are handled first and return, because bytes
// of 0x20 in them are part of a number and the blank test further down would misread them.
void DbfReader::Decode(const DbfField& field, const char* data, DbfCell* cell) {
  const unsigned char* bytes = Bytes(data);
  // Fields of binary numbers are never blank by their bytes; the others are when all blanks.
  switch (field.type) {
    case kTypeInteger:
      // The cast brings back the sign: four bytes of 0xFF give -1.
      cell->text = std::to_string(static_cast<int32_t>(Little32(bytes)));
      return;
    case kTypeCurrency:
      cell->text = CurrencyText(static_cast<int64_t>(Little64(bytes)));
      return;
    case kTypeDouble: {
      double value;
      // The bits are put together as an integer and then copied, which avoids an unaligned read
      // and works on machines of either byte order.
      const uint64_t bits = Little64(bytes);
      std::memcpy(&value, &bits, sizeof value);
      cell->text = DoubleText(value);
      return;
    }
    case kTypeDateTime: {
      const uint32_t day = Little32(bytes);
      const uint32_t ms = Little32(bytes + 4);
      // An empty date and time may be stored as zeros or as eight spaces. The spaces must be
      // caught before the range check, since as a number they are 0x20202020 ms, far past
      // midnight.
      if ((day == 0 && ms == 0) || IsBlank(data, field.length)) {
        cell->blank = true;
      } else if (ms >= kMillisecondsPerDay) {
        FailAt(field, "the time of day " + std::to_string(ms) + " ms is past midnight");
      } else {
        cell->text = DateTimeText(day, ms);
      }
      return;
    }
    default:
      break;
  }
  // Has to come before the blank test: four bytes of 0x20 are a block number here, not an empty
  // reference.
  if (field.memo && field.length == kBinaryMemoFieldLength) {
    ReadMemo(field, data, cell);
    return;
  }
  cell->blank = IsBlank(data, field.length);
  if (cell->blank) return;
  switch (field.type) {
    case kTypeCharacter:
      cell->text = Trim(data, field.length, false);
      break;
    case kTypeLogical:
      switch (data[0]) {
        case 'T':
        case 't':
        case 'Y':
        case 'y':
          cell->text = "T";
          break;
        case 'F':
        case 'f':
        case 'N':
        case 'n':
          cell->text = "F";
          break;
        // A question mark stands for a logical value not set, so the cell is blank rather than
        // false.
        case '?':
          cell->blank = true;
          break;
        default:
          FailAt(field, "the logical value '" + std::string(1, data[0]) + "' is not T, F or ?");
      }
      break;
    case kTypeMemo:
    case kTypeGeneral:
    case kTypePicture:
      ReadMemo(field, data, cell);
      break;
    default:
      // Numbers and dates are passed on as the text in the file, trimmed on both sides; their
      // characters are not checked here.
      cell->text = Trim(data, field.length, true);
      if ((field.type == kTypeNumeric || field.type == kTypeFloat) &&
          cell->text.find_first_not_of(kOverflowMark) == std::string::npos) {
        // A field of asterisks alone, such as "*****", has lost its number. The cell is reported
        // as blank with `overflow` set, so a caller can tell it from a field left empty.
        cell->text.clear();
        cell->blank = cell->overflow = true;
      }
      break;
  }
}

// Finds the block number, then the memo's place and length, and fills the text only when
// read_memo_bytes_ is set. Without it the cell still gets its `blank` and `binary` marks, and the
// reference is still checked.
void DbfReader::ReadMemo(const DbfField& field, const char* data, DbfCell* cell) {
  uint64_t block = 0;
  if (field.length == kBinaryMemoFieldLength) {
    block = Little32(Bytes(data));
  } else {
    // The digits are right-aligned, so "        12" gives block 12. A reference of NULs alone
    // trims to "" and leaves block 0, meaning no memo. At most 10 digits fit in the field, so the
    // sum cannot overflow 64 bits.
    const std::string reference = Trim(data, field.length, true);
    for (char c : reference) {
      if (c < '0' || c > '9')
        FailAt(field, "the memo reference \"" + reference + "\" is not a number");
      block = block * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (block == 0) {  // no memo
    cell->blank = true;
    return;
  }
  if (dbt_) {
    ReadDbtMemo(field, block, cell);
    return;
  }
  const uint64_t start = block * memo_block_size_;
  unsigned char header[kMemoBlockHeaderSize];
  // Blocks are counted from the start of the file, header included: with blocks of 64 bytes, the
  // first one past the 512-byte header is 8, and a reference to 1 to 7 is refused.
  if (start < kMemoHeaderSize ||
      !memo_.Read(start, kMemoBlockHeaderSize, reinterpret_cast<char*>(header))) {
    FailAt(field, "memo block " + std::to_string(block) + " lies outside the memo file \"" +
                      memo_path_ + "\"");
  }
  const uint32_t length = Big32(header + kMemoLengthOffset);
  // The block's header has just been read, so the file reaches at least that far and the
  // subtraction cannot wrap. Adding to `length` in 32 bits instead could overflow.
  if (length > memo_.size() - start - kMemoBlockHeaderSize) {
    FailAt(field, "the memo in block " + std::to_string(block) + " (" + std::to_string(length) +
                      " bytes) runs past the end of the memo file \"" + memo_path_ + "\"");
  }
  // Any type other than text makes the value binary, even in a field declared as plain memo.
  cell->binary = field.binary || Big32(header + kMemoTypeOffset) != kMemoTypeText;
  cell->blank = length == 0;
  if (!read_memo_bytes_ || length == 0) return;
  cell->text.resize(length);
  if (!memo_.Read(start + kMemoBlockHeaderSize, length, &cell->text[0])) {
    FailAt(field, "the memo in block " + std::to_string(block) + " cannot be read");
  }
}

void DbfReader::ReadDbtMemo(const DbfField& field, uint64_t block, DbfCell* cell) {
  const uint64_t start = block * memo_block_size_;
  // Block 0 holds the memo file's own header, so memos start at block 1. The upper bound also
  // keeps memo_.size() - start above zero in the checks that follow.
  if (start < memo_block_size_ || start >= memo_.size()) {
    FailAt(field, "memo block " + std::to_string(block) + " lies outside the memo file \"" +
                      memo_path_ + "\"");
  }
  cell->binary = field.binary;
  uint64_t data_start = start;
  uint64_t length = 0;
  char mark[kDbt4MemoHeaderSize];
  // Only the first four bytes are compared with the mark; the other four are the length. If the
  // mark is absent, or too little of the file is left to read it, the memo is searched for its end
  // mark below.
  if (version_ == kVersionDbase4Memo && memo_.Read(start, sizeof mark, mark) &&
      std::memcmp(mark, kDbt4MemoMark, kDbt4MemoLengthOffset) == 0) {
    // dBASE IV: the length in the block's header counts the header too.
    const uint32_t stored = Little32(Bytes(mark + kDbt4MemoLengthOffset));
    // A stored length of 20 means 12 bytes of text from start + 8. A value below 8 would make the
    // subtraction below wrap, so it is refused as well.
    if (stored < kDbt4MemoHeaderSize || stored > memo_.size() - start) {
      FailAt(field, "the memo in block " + std::to_string(block) + " (" + std::to_string(stored) +
                        " bytes) runs past the end of the memo file \"" + memo_path_ + "\"");
    }
    data_start = start + kDbt4MemoHeaderSize;
    length = stored - kDbt4MemoHeaderSize;
  } else {
    // dBASE III (and dBASE IV memos without the block header): up to the end mark, or to the end
    // of the file when a writer left it out.
    char chunk[kDbtBlockSize];
    for (uint64_t at = start; at < memo_.size();) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, memo_.size() - at));
      if (!memo_.Read(at, n, chunk)) break;
      const char* end = static_cast<const char*>(std::memchr(chunk, kDbtEndOfMemo, n));
      if (end != nullptr) {
        // Counts from the start of the memo, not of the chunk: with the memo at 512 and the mark
        // 100 bytes into the chunk at 1024, the length is 1024 - 512 + 100 = 612. The mark itself
        // is left out.
        length = at - start + static_cast<uint64_t>(end - chunk);
        break;
      }
      at += n;
      // Kept up to date after each chunk without a mark, so that a memo ended by the end of the
      // file has its full length when the loop stops.
      length = at - start;
    }
  }
  cell->blank = length == 0;
  if (!read_memo_bytes_ || length == 0) return;
  cell->text.resize(static_cast<size_t>(length));
  if (!memo_.Read(data_start, static_cast<size_t>(length), &cell->text[0])) {
    FailAt(field, "the memo in block " + std::to_string(block) + " cannot be read");
  }
}

}  // namespace qbx::xbase
