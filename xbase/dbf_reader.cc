// The DBF and FPT reader and the text rendering of a table that `qbx show` prints. The reader
// trusts nothing in the files: every length and reference is checked against the file sizes
// before it is used.
#include "xbase/dbf_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "os/exception.h"
#include "os/os.h"
#include "xbase/dbf_format.h"

namespace qbx::xbase {
namespace {

// Memo texts longer than this many characters are shortened for display.
constexpr size_t kMemoDisplayLength = 40;
constexpr char kEllipsis[] = "...";
constexpr char kMemoExtension[] = "FPT";
// A stored year below this is taken as 20yy, from it on as 19yy.
constexpr int kCenturyPivot = 80;

uint32_t Little16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t Little32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}
uint32_t Big16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
uint32_t Big32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

uint64_t FileSize(std::ifstream& file) {
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

std::string Trim(const char* data, size_t size, bool left) {
  size_t begin = 0, end = size;
  while (end > begin && data[end - 1] == kBlank) --end;
  while (left && begin < end && data[begin] == kBlank) ++begin;
  return std::string(data + begin, end - begin);
}

bool IsBlank(const char* data, size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == kBlank; });
}

}  // namespace

std::string MemoPathForTable(const std::string& table_path) {
  return table_path.substr(0, os::ExtensionStart(table_path)) + "." + kMemoExtension;
}

DbfReader::DbfReader(const std::string& dbf_path) : path_(dbf_path) {
  table_.open(os::NativePath(dbf_path), std::ios::binary);
  if (!table_) throw Exception("cannot open the table \"" + dbf_path + "\"");
  const uint64_t size = FileSize(table_);
  unsigned char header[kHeaderSize];
  if (size < kHeaderSize || !table_.read(reinterpret_cast<char*>(header), kHeaderSize)) {
    Fail("it is shorter than a table header");
  }
  version_ = header[kVersionOffset];
  if (version_ != kVersionNoMemo && version_ != kVersionWithMemo) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", version_);
    Fail(std::string("its version byte ") + hex + " is not that of a FoxPro 2.x table");
  }
  update_year_ = header[kLastUpdateOffset];
  update_month_ = header[kLastUpdateOffset + 1];
  update_day_ = header[kLastUpdateOffset + 2];
  record_count_ = Little32(header + kRecordCountOffset);
  header_length_ = Little16(header + kHeaderLengthOffset);
  record_length_ = Little16(header + kRecordLengthOffset);
  code_page_ = header[kCodePageOffset];

  const size_t fixed = kHeaderSize + kHeaderTerminatorSize;
  if (header_length_ < fixed + kDescriptorSize || (header_length_ - fixed) % kDescriptorSize != 0 ||
      header_length_ > size) {
    Fail("its header length " + std::to_string(header_length_) + " is not possible");
  }
  std::string descriptors(header_length_ - kHeaderSize, '\0');
  if (!table_.read(&descriptors[0], descriptors.size())) Fail("its header is cut short");
  if (static_cast<unsigned char>(descriptors.back()) != kHeaderTerminator) {
    Fail("its field descriptors do not end with the terminator byte");
  }
  const size_t count = (header_length_ - fixed) / kDescriptorSize;
  size_t offset = kDeletionFlagSize;
  bool has_memo = false;
  for (size_t i = 0; i < count; ++i) {
    const char* d = descriptors.data() + i * kDescriptorSize;
    DbfField field;
    const char* name = d + kFieldNameOffset;
    field.name.assign(name, strnlen(name, kFieldNameSize));
    field.type = d[kFieldTypeOffset];
    field.length = static_cast<unsigned char>(d[kFieldLengthOffset]);
    field.decimals = static_cast<unsigned char>(d[kFieldDecimalsOffset]);
    field.offset = offset;
    const std::string which = "field " + std::to_string(i + 1) + " (" + field.name + ")";
    switch (field.type) {
      case kTypeCharacter:
      case kTypeNumeric:
      case kTypeFloat:
      case kTypeDate:
      case kTypeLogical:
        break;
      case kTypeMemo:
        has_memo = true;
        break;
      default:
        Fail(which + " has the unknown type '" + std::string(1, field.type) + "'");
    }
    if (field.length == 0) Fail(which + " has a length of 0");
    offset += field.length;
    fields_.push_back(field);
  }
  if (offset != record_length_) {
    Fail("its record length " + std::to_string(record_length_) + " is not the " +
         std::to_string(offset) + " its fields take");
  }
  if (header_length_ + uint64_t{record_count_} * record_length_ > size) {
    Fail("it holds fewer than the " + std::to_string(record_count_) + " records its header counts");
  }
  if (has_memo != (version_ == kVersionWithMemo)) {
    Fail("its version byte and its fields disagree about a memo file");
  }
  raw_record_.assign(record_length_, '\0');

  if (has_memo) {
    memo_path_ = MemoPathForTable(dbf_path);
    memo_.open(os::NativePath(memo_path_), std::ios::binary);
    if (!memo_) throw Exception("cannot open the memo file \"" + memo_path_ + "\"");
    memo_size_ = FileSize(memo_);
    unsigned char memo_header[kMemoHeaderSize];
    if (memo_size_ < kMemoHeaderSize ||
        !memo_.read(reinterpret_cast<char*>(memo_header), kMemoHeaderSize)) {
      throw Exception("\"" + memo_path_ + "\" is not a memo file: it is shorter than its header");
    }
    memo_block_size_ = Big16(memo_header + kMemoBlockSizeOffset);
    if (memo_block_size_ == 0) {
      throw Exception("\"" + memo_path_ + "\" is not a memo file: its block size is 0");
    }
  }
}

void DbfReader::Fail(const std::string& what) const {
  throw Exception("\"" + path_ + "\" is not a valid table: " + what);
}

bool DbfReader::deleted() const {
  return static_cast<unsigned char>(raw_record_[0]) == kRecordDeleted;
}

bool DbfReader::Next(std::vector<DbfCell>* cells) {
  if (next_record_ >= record_count_) return false;
  table_.seekg(
      static_cast<std::streamoff>(header_length_ + uint64_t{next_record_} * record_length_));
  if (!table_.read(&raw_record_[0], record_length_)) {
    Fail("record " + std::to_string(next_record_ + 1) + " is cut short");
  }
  ++next_record_;
  cells->assign(fields_.size(), DbfCell{});
  for (size_t i = 0; i < fields_.size(); ++i) {
    const DbfField& field = fields_[i];
    const char* data = raw_record_.data() + field.offset;
    DbfCell& cell = (*cells)[i];
    cell.blank = IsBlank(data, field.length);
    if (cell.blank) continue;
    switch (field.type) {
      case kTypeCharacter:
        cell.text = Trim(data, field.length, false);
        break;
      case kTypeLogical:
        switch (data[0]) {
          case 'T':
          case 't':
          case 'Y':
          case 'y':
            cell.text = "T";
            break;
          case 'F':
          case 'f':
          case 'N':
          case 'n':
            cell.text = "F";
            break;
          default:
            cell.blank = true;
            break;
        }
        break;
      case kTypeMemo:
        ReadMemo(Trim(data, field.length, true), &cell);
        break;
      default:
        cell.text = Trim(data, field.length, true);
        break;
    }
  }
  return true;
}

void DbfReader::ReadMemo(const std::string& reference, DbfCell* cell) {
  const std::string where = "record " + std::to_string(next_record_);
  uint64_t block = 0;
  for (char c : reference) {
    if (c < '0' || c > '9') Fail(where + " has the memo reference \"" + reference + "\"");
    block = block * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t start = block * memo_block_size_;
  unsigned char header[kMemoBlockHeaderSize];
  if (block < 1 || start < kMemoHeaderSize || start + kMemoBlockHeaderSize > memo_size_) {
    Fail(where + " refers to memo block " + reference + ", outside the memo file");
  }
  memo_.seekg(static_cast<std::streamoff>(start));
  memo_.read(reinterpret_cast<char*>(header), kMemoBlockHeaderSize);
  const uint32_t length = Big32(header + kMemoLengthOffset);
  if (!memo_ || start + kMemoBlockHeaderSize + length > memo_size_) {
    Fail(where + " refers to a memo in block " + reference + " that runs past the memo file");
  }
  cell->binary = Big32(header + kMemoTypeOffset) != kMemoTypeText;
  cell->text.assign(length, '\0');
  if (length > 0 && !memo_.read(&cell->text[0], length)) {
    Fail(where + ": the memo in block " + reference + " cannot be read");
  }
}

namespace {

std::string DisplayMemo(const DbfCell& cell) {
  if (cell.binary) return "<binary " + std::to_string(cell.text.size()) + " bytes>";
  std::string shown;
  for (char c : cell.text) shown += static_cast<unsigned char>(c) < ' ' ? ' ' : c;
  if (shown.size() > kMemoDisplayLength) {
    shown.resize(kMemoDisplayLength - (sizeof kEllipsis - 1));
    shown += kEllipsis;
  }
  return shown;
}

std::string DisplayCell(const DbfField& field, const DbfCell& cell) {
  if (cell.blank) return "";
  switch (field.type) {
    case kTypeMemo:
      return DisplayMemo(cell);
    case kTypeDate:
      if (cell.text.size() == kDateLength) {
        return cell.text.substr(0, 4) + "-" + cell.text.substr(4, 2) + "-" + cell.text.substr(6, 2);
      }
      return cell.text;
    default:
      return cell.text;
  }
}

bool RightAligned(const DbfField& field) {
  return field.type == kTypeNumeric || field.type == kTypeFloat;
}

void AppendPadded(std::string* out, const std::string& text, size_t width, bool right) {
  const size_t pad = width > text.size() ? width - text.size() : 0;
  if (right) out->append(pad, ' ');
  *out += text;
  if (!right) out->append(pad, ' ');
}

int FullYear(int stored) {
  if (stored >= 100) return 1900 + stored;
  return stored < kCenturyPivot ? 2000 + stored : 1900 + stored;
}

}  // namespace

std::string FormatDbfAsText(const std::string& dbf_path) {
  DbfReader reader(dbf_path);
  const std::vector<DbfField>& fields = reader.fields();
  char line[160];
  std::string out;
  out += "Table        " + dbf_path + "\n";
  std::snprintf(line, sizeof line, "Version      0x%02X (%s)\n", reader.version(),
                reader.version() == kVersionWithMemo ? "with memo file" : "no memo file");
  out += line;
  std::snprintf(line, sizeof line, "Last update  %04d-%02d-%02d\n", FullYear(reader.update_year()),
                reader.update_month(), reader.update_day());
  out += line;
  out += "Records      " + std::to_string(reader.record_count()) + "\n";
  out += "Fields       " + std::to_string(fields.size()) + "\n\n";
  out += "Field       Type  Length  Decimals\n";
  for (const DbfField& field : fields) {
    std::snprintf(line, sizeof line, "%-10s  %c     %6zu  %8zu\n", field.name.c_str(), field.type,
                  field.length, field.decimals);
    out += line;
  }

  // First pass: the widths of the columns and whether any record is marked deleted.
  std::vector<size_t> widths;
  for (const DbfField& field : fields) widths.push_back(field.name.size());
  bool any_deleted = false;
  std::vector<DbfCell> cells;
  while (reader.Next(&cells)) {
    any_deleted |= reader.deleted();
    for (size_t i = 0; i < fields.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayCell(fields[i], cells[i]).size());
    }
  }
  if (reader.record_count() == 0) return out + "\n(no records)\n";

  out += "\n";
  const std::string marker_blank = any_deleted ? "  " : "";
  std::string row = marker_blank, rule = marker_blank;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += "  ", rule += "  ";
    AppendPadded(&row, fields[i].name, widths[i], RightAligned(fields[i]));
    rule.append(widths[i], '-');
  }
  while (!row.empty() && row.back() == ' ') row.pop_back();
  out += row + "\n" + rule + "\n";

  DbfReader second(dbf_path);
  while (second.Next(&cells)) {
    row = any_deleted ? (second.deleted() ? "* " : "  ") : "";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) row += "  ";
      AppendPadded(&row, DisplayCell(fields[i], cells[i]), widths[i], RightAligned(fields[i]));
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
  }
  return out;
}

}  // namespace qbx::xbase
