// Tests of the text renderings of a table that `qbx show` and the shell print: the aligned table
// with its shortened memos, the CSV form, and the record limit.
#include "tools/table_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "os/exception.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_writer.h"

namespace qbx::tools {
namespace {

using xbase::DbfWriter;

// What `write` prints to the file it is given.
std::string Captured(const std::function<void(std::FILE*)>& write) {
  std::FILE* file = std::tmpfile();
  write(file);
  std::string text;
  std::rewind(file);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// Three records: a long text memo and a date, a binary memo, and a deleted one.
std::string WriteSample(const test::TempDir& dir) {
  const std::string path = dir / "T.DBF";
  {
    DbfWriter writer(path, dir / "T.FPT",
                     {{"ID", xbase::kTypeNumeric, 4, 0},
                      {"NOTE", xbase::kTypeMemo, 10, 0},
                      {"D", xbase::kTypeDate, 8, 0}});
    writer.BeginRecord();
    writer.SetInteger(0, 7);
    const std::string long_text = "line one\r\nline two, \"quoted\" " + std::string(60, 'z');
    writer.SetMemo(1, long_text.data(), long_text.size(), false);
    writer.SetDate(2, 2024, 3, 9);
    writer.BeginRecord();
    writer.SetInteger(0, 1234);
    writer.SetMemo(1, "\x01\x02\x03\x04\x05", 5, true);
    writer.BeginRecord();
    writer.SetInteger(0, 99);
    writer.Finish();
  }
  // The writer never marks records deleted; the third one is marked by hand.
  std::string bytes = test::ReadFile(path);
  const size_t record_length = 1 + 4 + 10 + 8;
  bytes[32 + 3 * 32 + 1 + 2 * record_length] = '*';
  test::WriteFile(path, bytes);
  return path;
}

TEST(TableText, AlignedTableShortensMemosAndMarksDeletedRecords) {
  test::TempDir dir;
  const std::string path = WriteSample(dir);
  const std::string summary = Captured([&](std::FILE* f) { WriteTableSummary(path, f); });
  EXPECT_NE(summary.find("Version      0xF5"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Code page    0x03 (Windows ANSI 1252)\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Records      3\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("NOTE        M         10         0\n"), std::string::npos) << summary;

  uint64_t shown = 0;
  const std::string table =
      Captured([&](std::FILE* f) { shown = WriteRecordsAsTable(path, kAllRecords, f); });
  EXPECT_EQ(shown, 3u);
  const std::string shortened = "line one  line two, \"quoted\" " + std::string(8, 'z') + "...";
  EXPECT_EQ(table, "    ID  NOTE" + std::string(shortened.size() - 4, ' ') + "  D\n" + "  ----  " +
                       std::string(shortened.size(), '-') + "  ----------\n" + "     7  " +
                       shortened + "  2024-03-09\n" + "  1234  <binary 5 bytes>\n" + "*   99\n");
  const std::string first =
      Captured([&](std::FILE* f) { shown = WriteRecordsAsTable(path, 1, f); });
  EXPECT_EQ(shown, 1u);
  EXPECT_EQ(first.find("1234"), std::string::npos) << first;
}

TEST(TableText, CsvKeepsMemosWholeAndLeavesOutDeletedRecords) {
  test::TempDir dir;
  const std::string path = WriteSample(dir);
  const std::string csv = Captured([&](std::FILE* f) { WriteRecordsAsCsv(path, kAllRecords, f); });
  EXPECT_EQ(csv,
            "ID,NOTE,D\r\n"
            "7,\"line one\r\nline two, \"\"quoted\"\" " +
                std::string(60, 'z') +
                "\",2024-03-09\r\n"
                "1234,\x01\x02\x03\x04\x05,\r\n");
  EXPECT_EQ(Captured([&](std::FILE* f) { WriteRecordsAsCsv(path, 1, f); }).find("1234"),
            std::string::npos);
  EXPECT_THROW(WriteRecordsAsCsv(dir / "MISSING.DBF", kAllRecords, stdout), Exception);
}

}  // namespace
}  // namespace qbx::tools
