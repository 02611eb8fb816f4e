// The byte-by-byte table fixtures.
#include "tests/unit/dbf_fixtures.h"

#include <cstring>

#include "tests/unit/test_support.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"

namespace qbx::test {

// The braces build a string of exactly two chars, so zero bytes are kept; bits above the low 16
// are dropped. Le16(0x1234) gives 34 12.
std::string Le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
std::string Le64(uint64_t v) { return Le32(uint32_t(v)) + Le32(uint32_t(v >> 32)); }
std::string Be16(uint32_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }
// The bits go through an integer and Le64, so the bytes come out lowest first whatever the byte
// order of the machine.
std::string Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Le64(bits);
}

std::string Header(uint8_t version, uint32_t records, const std::vector<Field>& fields,
                   size_t after_terminator, uint8_t code_page) {
  // Starts at 1 for the deletion flag in front of each record; the Visual FoxPro fields below add
  // 42 to make 43.
  size_t record_length = 1;
  for (const Field& f : fields) record_length += f.length;
  const size_t header_length = 32 + 32 * fields.size() + 1 + after_terminator;
  std::string h;
  h += char(version);
  h += std::string("\x7C\x0C\x12", 3);  // 2024-12-18
  // These land at offsets 4, 8 and 10, the first two of which the damage tests overwrite.
  h += Le32(records) + Le16(uint32_t(header_length)) + Le16(uint32_t(record_length));
  h += std::string(16, '\0');
  h += '\0';  // table flags
  h += char(code_page);
  h += std::string(2, '\0');
  size_t displacement = 1;
  for (const Field& f : fields) {
    // Padding the name to 11 bytes puts the type at 11, the displacement at 12, the length at 16
    // and the flags at 18 of each 32-byte descriptor.
    std::string d(f.name);
    d.resize(11, '\0');
    d += f.type;
    d += Le32(uint32_t(displacement));
    d += char(f.length);
    d += char(f.decimals);
    d += char(f.flags);
    d += std::string(13, '\0');
    h += d;
    displacement += f.length;
  }
  h += '\x0D';
  h += std::string(after_terminator, '\0');
  return h;
}

std::string Memo(uint32_t block_size, const std::vector<std::pair<uint32_t, std::string>>& memos) {
  std::string m(512, '\0');
  // Memos start on a block boundary after the 512 bytes: in block 8 with 64-byte blocks, in block
  // 1 with 512-byte ones.
  m.resize(((512 + block_size - 1) / block_size) * block_size, '\0');
  for (const auto& [type, data] : memos) {
    // The length leaves out the 8 bytes of type and length, unlike the one in Dbase4Memo.
    m += Be32(type) + Be32(uint32_t(data.size())) + data;
    m.resize(((m.size() + block_size - 1) / block_size) * block_size, '\0');
  }
  // The next free block is known only once the memos are laid out, so it is patched into the
  // header last.
  const std::string next = Be32(uint32_t(m.size() / block_size));
  m.replace(0, 4, next);
  m.replace(6, 2, Be16(block_size));
  return m;
}

std::string Dbase3Memo(const std::vector<std::string>& memos) {
  std::string m(512, '\0');
  for (const std::string& data : memos) {
    m += data + "\x1A\x1A";
    // A memo of 605 bytes with its two end marks takes 607, so it fills two blocks and the next
    // one starts two further on.
    m.resize((m.size() + 511) / 512 * 512, '\0');
  }
  m.replace(0, 4, Le32(uint32_t(m.size() / 512)));
  m[16] = '\x03';
  return m;
}

std::string Dbase4Memo(uint32_t block_size, const std::vector<std::string>& memos) {
  // The header takes one whole block, so the first memo is block 1 at any size; the block must be
  // large enough for the field at offset 20.
  std::string m(block_size, '\0');
  for (const std::string& data : memos) {
    m += std::string("\xFF\xFF\x08\x00", 4) + Le32(uint32_t(8 + data.size())) + data;
    m.resize((m.size() + block_size - 1) / block_size * block_size, '\0');
  }
  m.replace(0, 4, Le32(uint32_t(m.size() / block_size)));
  m.replace(20, 2, Le16(block_size));
  return m;
}

namespace {

// Order and lengths must match what VfpRecord writes. Null bits go to the nullable fields in turn:
// NAME has bit 0, STAMP bit 1.
const std::vector<Field> kVfpFields = {
    {"NAME", 'C', 5, 0, 0x02},  {"QTY", 'I', 4, 0, 0},           {"PRICE", 'Y', 8, 4, 0},
    {"STAMP", 'T', 8, 0, 0x02}, {"RATIO", 'B', 8, 2, 0},         {"NOTE", 'M', 4, 0, 0},
    {"DATA", 'M', 4, 0, 0x04},  {"_NullFlags", '0', 1, 0, 0x05},
};
constexpr uint32_t kJanuary1st2000 = 2451545;  // Julian day number

std::string VfpRecord(char flag, const std::string& name, int32_t qty, int64_t price, uint32_t day,
                      uint32_t ms, double ratio, uint32_t note, uint32_t data, uint8_t nulls) {
  // The name is not padded here, so callers pass exactly 5 bytes; otherwise every later field
  // would shift.
  return std::string(1, flag) + name + Le32(uint32_t(qty)) + Le64(uint64_t(price)) + Le32(day) +
         Le32(ms) + Double(ratio) + Le32(note) + Le32(data) + char(nulls);
}

}  // namespace

void WriteVfpTable(const std::string& path) {
  std::string t = Header(0x30, 4, kVfpFields, 263, 0x03);
  // Day 59 after January 1st is February 29th, and 3723499 ms is 1 h, 2 min and 3.499 s. The price
  // is stored times 10000, and 8 and 9 are the blocks of the two memos below.
  t += VfpRecord(' ', "ab\xE9  ", -5, 123456, kJanuary1st2000 + 59, 3723499, 0.1, 8, 9, 0);
  // 0x03 sets both null bits, so the "xxxxx" stored under NAME must not show up as its value.
  t += VfpRecord(' ', "xxxxx", 0, -1, 0, 0, 0, 0, 0, 0x03);
  t += VfpRecord('*', "gone ", 1, 0, 0, 0, 0, 0, 0, 0);
  t +=
      VfpRecord(' ', "late ", 2147483647, INT64_MIN, kJanuary1st2000, 86399600, -2.5e-300, 0, 0, 0);
  t += '\x1A';
  WriteFile(path, t);
  WriteFile(xbase::MemoPathForTable(path), Memo(64, {{1, "hello"}, {1, std::string("\0\xFF", 2)}}));
}

std::string ReadDamaged(const std::string& path, const std::string& good, const Damage& damage,
                        const std::string& memo) {
  std::string bad = good;
  if (damage.offset == std::string::npos) {
    bad.resize(damage.cut);
  } else {
    // As many bytes go out as come in, so everything after the damage keeps its offset.
    bad.replace(damage.offset, damage.bytes.size(), damage.bytes);
  }
  WriteFile(path, bad);
  WriteFile(xbase::MemoPathForTable(path), memo);
  const std::string failure = Failure([&] {
    // Built inside the lambda, so a table refused on opening is reported like one that fails at a
    // record.
    xbase::DbfReader reader(path);
    std::vector<xbase::DbfCell> cells;
    while (reader.Next(&cells)) {
    }
  });
  return failure.empty() ? "<accepted>" : failure;
}

}  // namespace qbx::test
