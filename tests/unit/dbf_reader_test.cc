// Tests of the DBF reader on tables of the kinds other programs write, built here byte by byte: a
// Visual FoxPro table (backlink, I, Y, T, B, binary memos, null flags), a FoxPro 2.x table with
// 512-byte memo blocks, a dBASE III table, and damaged files, which are refused naming the record
// and field.
#include "xbase/dbf_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os/exception.h"
#include "tests/unit/dbf_fixtures.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_format.h"

namespace qbx::xbase {
namespace {

using test::Be32;
using test::Header;
using test::Le16;
using test::Le32;
using test::Memo;
using test::WriteVfpTable;

TEST(DbfReader, ReadsAVisualFoxProTable) {
  test::TempDir dir;
  WriteVfpTable(dir / "V.DBF");
  DbfReader reader(dir / "V.DBF");
  EXPECT_TRUE(reader.visual_foxpro());
  EXPECT_EQ(reader.header_length(), 32u + 8 * 32 + 1 + 263);
  ASSERT_EQ(reader.fields().size(), 7u);  // _NullFlags is hidden
  EXPECT_EQ(reader.fields()[0].null_bit, 0);
  EXPECT_EQ(reader.fields()[3].null_bit, 1);
  EXPECT_FALSE(reader.fields()[5].binary);
  EXPECT_TRUE(reader.fields()[6].binary);

  std::vector<DbfCell> c;
  ASSERT_TRUE(reader.Next(&c));
  EXPECT_EQ(c[0].text, "ab\xE9");
  EXPECT_EQ(c[1].text, "-5");
  EXPECT_EQ(c[2].text, "12.3456");
  EXPECT_EQ(c[3].text, "2000-02-29 01:02:03");
  EXPECT_EQ(c[4].text, "0.1");
  EXPECT_EQ(c[5].text, "hello");
  EXPECT_FALSE(c[5].binary);
  EXPECT_EQ(c[6].text, std::string("\0\xFF", 2));
  EXPECT_TRUE(c[6].binary);

  ASSERT_TRUE(reader.Next(&c));
  EXPECT_TRUE(c[0].null && c[0].blank);
  EXPECT_EQ(c[1].text, "0");
  EXPECT_EQ(c[2].text, "-0.0001");
  EXPECT_TRUE(c[3].null);
  EXPECT_FALSE(c[4].blank);
  EXPECT_TRUE(c[5].blank && !c[5].null);  // no memo

  ASSERT_TRUE(reader.Next(&c));
  EXPECT_TRUE(reader.deleted());
  ASSERT_TRUE(reader.Next(&c));
  EXPECT_EQ(c[1].text, "2147483647");
  EXPECT_EQ(c[2].text, "-922337203685477.5808");
  EXPECT_EQ(c[3].text, "2000-01-02 00:00:00");
  EXPECT_EQ(c[4].text, "-2.5e-300");
  EXPECT_EQ(reader.record_number(), 4u);
  EXPECT_FALSE(reader.Next(&c));
}

TEST(DbfReader, ReadsFoxProMemosOfAnyBlockSizeAndDbase3Tables) {
  test::TempDir dir;
  std::string t = Header(0xF5, 3, {{"ID", 'N', 5, 0, 0}, {"MEMO", 'M', 10, 0, 0}}, 0, 0x03);
  t += std::string(" ") + "   42" + "         1";
  t += std::string(" ") + "   -7" + "         0";
  t += std::string(" ") + "     " + "         2";
  test::WriteFile(dir / "F.DBF", t + '\x1A');
  test::WriteFile(dir / "F.FPT", Memo(512, {{1, "abc"}, {0, "\x01\x02"}}));
  DbfReader foxpro(dir / "F.DBF");
  std::vector<DbfCell> c;
  ASSERT_TRUE(foxpro.Next(&c));
  EXPECT_EQ(c[0].text, "42");
  EXPECT_EQ(c[1].text, "abc");
  ASSERT_TRUE(foxpro.Next(&c));
  EXPECT_EQ(c[0].text, "-7");
  EXPECT_TRUE(c[1].blank);
  ASSERT_TRUE(foxpro.Next(&c));
  EXPECT_TRUE(c[0].blank);
  EXPECT_EQ(c[1].text, "\x01\x02");
  EXPECT_TRUE(c[1].binary);

  // dBASE III: no displacements, a byte of padding after the terminator, no code page mark.
  std::string d = Header(
      0x03, 1, {{"C", 'C', 3, 0, 0}, {"N", 'N', 6, 2, 0}, {"L", 'L', 1, 0, 0}, {"D", 'D', 8, 0, 0}},
      1, 0);
  for (size_t i = 0; i < 4; ++i) d.replace(32 + 32 * i + 12, 4, std::string(4, '\0'));
  d += std::string(" ") + std::string("ab\0", 3) + " 12.50" + "?" + "20240229";
  test::WriteFile(dir / "D.DBF", d + '\x1A');
  DbfReader dbase(dir / "D.DBF");
  EXPECT_EQ(CodePageName(dbase.code_page()), "none");
  ASSERT_TRUE(dbase.Next(&c));
  EXPECT_EQ(c[0].text, "ab");  // NUL padding is not text
  EXPECT_EQ(c[1].text, "12.50");
  EXPECT_TRUE(c[2].blank);
  EXPECT_EQ(c[3].text, "20240229");
}

// The memo file is found under the one name the writer gives it, or under that name with its
// extension in lower case (a pair copied from a system that ignores case); nothing else.
TEST(DbfReader, FindsTheMemoFileUnderItsNameInEitherCase) {
  struct Case {
    const char* table;
    const char* memo;  // written beside it
    bool found;
  } cases[] = {
      {"R.DBF", "R.FPT", true},      {"r.dbf", "r.FPT", true},
      {"R.DBF", "R.fpt", true},      {"r.tar.dbf", "r.tar.fpt", true},
      {"NOEXT", "NOEXT.FPT", true},  {"NOEXT", "NOEXT.fpt", true},
      {"R.DBF", "r.fpt", false},     {"R.TAR.DBF", "R.FPT", false},
      {"R.DBF", "R.DBF.FPT", false},
  };
  const std::string table =
      Header(0xF5, 1, {{"MEMO", 'M', 10, 0, 0}}, 0, 0x03) + " " + "         1" + "\x1A";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " with " + c.memo);
    test::TempDir dir;
    test::WriteFile(dir / c.table, table);
    test::WriteFile(dir / c.memo, Memo(512, {{1, "abc"}}));
    if (!c.found) {
      EXPECT_EQ(test::Failure([&] { DbfReader reader(dir / c.table); }),
                "cannot open the memo file \"" + MemoPathForTable(dir / c.table) + "\"");
      continue;
    }
    DbfReader reader(dir / c.table);
    std::vector<DbfCell> cells;
    ASSERT_TRUE(reader.Next(&cells));
    EXPECT_EQ(cells[0].text, "abc");
  }
}

// What other writers make: dBASE III and IV tables with DBT memo files, FoxBASE tables, numbers
// wider than 20 places, asterisks for a number that did not fit, fields flagged nullable in a
// table without _NullFlags.
TEST(DbfReader, ReadsDbtMemosFoxBaseAndOtherWritersHabits) {
  test::TempDir dir;
  const std::vector<test::Field> fields = {{"ID", 'N', 3, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  const std::string records = std::string(" ") + "  1" + "         1" + " " + "  2" + "          " +
                              " " + "  3" + "         2";
  const std::string long_memo = std::string(600, 'x') + "\r\nend";
  struct {
    uint8_t version;
    std::string memo;
  } dbt[] = {
      {0x83, test::Dbase3Memo({"first", long_memo})},
      {0x8B, test::Dbase4Memo(1024, {"first", long_memo})},
  };
  for (const auto& d : dbt) {
    const std::string path = dir / ("T" + std::to_string(d.version) + ".DBF");
    test::WriteFile(path, Header(d.version, 3, fields, 0, 0x65) + records + "\x1A");
    test::WriteFile(MemoPathForTable(path, "dbt"), d.memo);  // found in lower case too
    DbfReader reader(path);
    EXPECT_EQ(CodePageName(reader.code_page()), "MS-DOS 866");
    std::vector<DbfCell> c;
    ASSERT_TRUE(reader.Next(&c));
    EXPECT_EQ(c[1].text, "first") << int(d.version);
    ASSERT_TRUE(reader.Next(&c));
    EXPECT_TRUE(c[1].blank);
    ASSERT_TRUE(reader.Next(&c));
    EXPECT_EQ(c[1].text, long_memo) << int(d.version);
  }
  // A reference outside the DBT file, and a DBT file that is missing.
  test::WriteFile(dir / "BAD.DBF", Header(0x83, 1, fields, 0, 0) + "   1       999\x1A");
  test::WriteFile(dir / "BAD.DBT", test::Dbase3Memo({"a"}));
  const std::string outside = test::Failure([&] {
    DbfReader reader(dir / "BAD.DBF");
    std::vector<DbfCell> c;
    reader.Next(&c);
  });
  EXPECT_NE(outside.find("record 1, field NOTE: memo block 999 lies outside"), std::string::npos)
      << outside;
  test::WriteFile(dir / "NONE.DBF", Header(0x8B, 0, fields, 0, 0) + "\x1A");
  EXPECT_THROW(DbfReader(dir / "NONE.DBF"), Exception);

  // FoxBASE; N(24,15) as GDAL writes it; asterisks; VFP fields flagged nullable, no _NullFlags.
  std::string f = Header(0x02, 2, {{"W", 'N', 24, 15, 0}, {"F", 'F', 5, 1, 0}}, 0, 0);
  f += std::string(" ") + "     123.456000000000000" + "*****";
  f += std::string(" ") + std::string(24, '*') + "  1.5";
  test::WriteFile(dir / "FOX.DBF", f + "\x1A");
  DbfReader foxbase(dir / "FOX.DBF");
  std::vector<DbfCell> c;
  ASSERT_TRUE(foxbase.Next(&c));
  EXPECT_EQ(c[0].text, "123.456000000000000");
  EXPECT_TRUE(c[1].blank && c[1].overflow && c[1].text.empty());
  ASSERT_TRUE(foxbase.Next(&c));
  EXPECT_TRUE(c[0].overflow);
  EXPECT_EQ(c[1].text, "1.5");
  EXPECT_FALSE(c[1].overflow);

  // Descriptors ended by a line feed; a character field of length 0.
  std::string lf = Header(0x03, 1, {{"E", 'C', 0, 0, 0}, {"A", 'C', 1, 0, 0}}, 0, 0) + " a\x1A";
  lf[32 + 2 * 32] = '\x0A';
  test::WriteFile(dir / "LF.DBF", lf);
  DbfReader line_feed(dir / "LF.DBF");
  ASSERT_TRUE(line_feed.Next(&c));
  EXPECT_TRUE(c[0].blank);
  EXPECT_EQ(c[1].text, "a");

  // No fields at all (a shapefile's attributes when it has none): records of the flag alone.
  std::string none = Header(0x03, 2, {}, 0, 0) + "  \x1A";
  none[32] = '\x0A';
  test::WriteFile(dir / "EMPTY.DBF", none);
  DbfReader empty(dir / "EMPTY.DBF");
  EXPECT_TRUE(empty.fields().empty());
  EXPECT_TRUE(empty.Next(&c) && empty.Next(&c) && !empty.Next(&c));

  std::string v = Header(0x30, 1, {{"NAME", 'C', 3, 0, 0x02}}, 263, 0x03) + " abc\x1A";
  test::WriteFile(dir / "V.DBF", v);
  DbfReader vfp(dir / "V.DBF");
  EXPECT_EQ(vfp.fields()[0].null_bit, -1);
  ASSERT_TRUE(vfp.Next(&c));
  EXPECT_EQ(c[0].text, "abc");
}

TEST(DbfReader, RefusesDamagedTablesNamingRecordAndField) {
  test::TempDir dir;
  WriteVfpTable(dir / "GOOD.DBF");
  const std::string good = test::ReadFile(dir / "GOOD.DBF");
  const std::string memo = test::ReadFile(dir / "GOOD.FPT");
  const size_t header = test::kVfpHeaderLength;
  const size_t record = test::kVfpRecordLength;
  const size_t note = test::kVfpNoteOffset;
  struct Case {
    const char* id;
    size_t offset;  // where `bytes` replace the good table's; npos: cut the table to `cut`
    std::string bytes;
    size_t cut;
    const char* expected;  // in the message
  } cases[] = {
      {"short header", std::string::npos, "", 20, "shorter than a table header"},
      {"header length past the file", 8, Le16(60000), 0, "header length 60000"},
      {"descriptor past the header", 8, Le16(32 + 2 * 32 + 10), 0, "runs past the header"},
      {"no room for the backlink", 8, Le16(header - 1), 0, "backlink"},
      {"record count beyond the file", 4, Le32(9), 0, "ends in record 5"},
      {"cut in a record", std::string::npos, "", header + 2 * record + 5, "ends in record 3"},
      {"memo block out of range", header + note, Le32(999), 0,
       "record 1, field NOTE: memo block 999 lies outside"},
      {"memo of the header", header + record + note, Le32(1), 0,
       "record 2, field NOTE: memo block 1 lies outside"},
      {"time past midnight", header + 1 + 5 + 4 + 8 + 4, Le32(86400000), 0,
       "record 1, field STAMP"},
      {"unknown version", 0, "\x04", 0, "version byte 0x04"},
      {"varchar field", 32 + 11, "V", 0, "field 1 (NAME) has the type V"},
      {"integer of 5 bytes", 32 + 32 + 16, "\x05", 0, "field 2 (QTY) of type I"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / ("B" + std::to_string(&c - cases) + ".DBF");
    const std::string failure = test::ReadDamaged(path, good, {c.offset, c.bytes, c.cut}, memo);
    EXPECT_NE(failure.find(path), std::string::npos) << c.id << ": " << failure;
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.id << ": " << failure;
  }
  // A memo that runs past the end of its file.
  test::WriteFile(dir / "M.DBF", good);
  test::WriteFile(dir / "M.FPT", memo.substr(0, 64 * 8 + 10));
  try {
    DbfReader reader(dir / "M.DBF");
    std::vector<DbfCell> cells;
    reader.Next(&cells);
    ADD_FAILURE() << "a cut memo file accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("record 1, field NOTE"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qbx::xbase
