// Tables in the formats other programs write, built byte by byte for the reader and import tests:
// little- and big-endian numbers, a table header with its descriptors, a memo file, and a small
// Visual FoxPro table with every type it adds.
#ifndef QBX_TESTS_UNIT_DBF_FIXTURES_H_
#define QBX_TESTS_UNIT_DBF_FIXTURES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qbx::test {

std::string Le16(uint32_t v);
std::string Le32(uint32_t v);
std::string Le64(uint64_t v);
std::string Be16(uint32_t v);
std::string Be32(uint32_t v);
std::string Double(double d);

struct Field {
  const char* name;
  char type;
  uint8_t length;
  uint8_t decimals;
  uint8_t flags;
};

// The 32-byte header and the descriptors of a table of `records` records, then the terminator
// and `after_terminator` zero bytes (263 for the backlink of Visual FoxPro).
std::string Header(uint8_t version, uint32_t records, const std::vector<Field>& fields,
                   size_t after_terminator, uint8_t code_page);

// A memo file: the header with `block_size`, then each memo (type, data) in the next blocks.
std::string Memo(uint32_t block_size, const std::vector<std::pair<uint32_t, std::string>>& memos);

// Where a damaged copy of a good table differs from it: `bytes` in place of the good ones at
// `offset`, or, with offset npos, the table cut to `cut` bytes.
struct Damage {
  size_t offset;
  std::string bytes;
  size_t cut;
};

// Writes `good` with `damage` at `path` and `memo` beside it, and reads the table to its end: the
// reader's failure message, or "<accepted>" when it read every record.
std::string ReadDamaged(const std::string& path, const std::string& good, const Damage& damage,
                        const std::string& memo);

// A dBASE III memo file (DBT): the 512-byte header, then each memo from a block of its own, ended
// by 0x1A 0x1A, in 512-byte blocks.
std::string Dbase3Memo(const std::vector<std::string>& memos);
// A dBASE IV memo file (DBT) of `block_size`-byte blocks: each memo's block starts with FF FF 08 00
// and the length of the memo with these 8 bytes.
std::string Dbase4Memo(uint32_t block_size, const std::vector<std::string>& memos);

// A Visual FoxPro table (version 0x30, code page mark 0x03) at `path`, with its memo file:
//   NAME C(5) null, QTY I, PRICE Y, STAMP T null, RATIO B, NOTE M, DATA M binary, _NullFlags.
// Four records: ("ab\xE9", -5, 12.3456, 2000-02-29 01:02:03.499, 0.1, "hello", bytes 00 FF);
// (null, 0, -0.0001, null, 0, no memo, no memo); a deleted one; ("late", 2147483647, the smallest
// currency, 2000-01-01 23:59:59.6, -2.5e-300, no memo, no memo).
void WriteVfpTable(const std::string& path);
// The layout of that table.
constexpr size_t kVfpHeaderLength = 32 + 8 * 32 + 1 + 263;
constexpr size_t kVfpRecordLength = 43;
constexpr size_t kVfpNoteOffset = 1 + 5 + 4 + 8 + 8 + 8;

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_DBF_FIXTURES_H_
