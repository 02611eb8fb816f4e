// Tests of what a CSV import reads and makes of it: the RFC 4180 reader (quotes, line breaks in
// fields, the line numbers of records, malformed text), the inference of column types, the values
// as SQL literals, and the checks of a declared column list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/exception.h"
#include "tests/unit/test_support.h"
#include "tools/csv_inference.h"
#include "tools/csv_reader.h"
#include "tools/csv_scan.h"
#include "tools/csv_values.h"

namespace qbx::tools {
namespace {

// The records of `text`, each field as "text" or [text] when quoted, records separated by " | ",
// each with its line; or "error: ..." with the message's part after the file name.
std::string Parsed(const std::string& text) {
  // The text goes through a real file because the reader takes a path; WriteFile has to come
  // before the reader is built.
  test::TempDir dir;
  test::WriteFile(dir / "t.csv", text);
  std::string out;
  try {
    CsvReader reader(dir / "t.csv");
    std::vector<CsvField> fields;
    while (reader.Next(&fields)) {
      if (!out.empty()) out += " | ";
      out += std::to_string(reader.line()) + ":";
      // Fields have no separator between them; their own quotes or brackets mark the ends, so a,b
      // comes out as "a""b" and a lone comma as two empty pairs.
      for (const CsvField& f : fields) out += f.quoted ? "[" + f.text + "]" : "\"" + f.text + "\"";
    }
  } catch (const Exception& e) {
    const std::string message = e.what();
    // The + 2 steps over the comma and the space, which leaves a text that begins with "line" and
    // no longer holds the path of the temporary file.
    return "error: " + message.substr(message.find(", line") + 2);
  }
  return out;
}

TEST(CsvReader, Cases) {
  struct Case {
    const char* id;
    std::string text;
    const char* expected;
  } cases[] = {
      {"plain, CRLF", "a,b\r\n1,2\r\n", "1:\"a\"\"b\" | 2:\"1\"\"2\""},
      {"LF and no last line break", "a,b\n1,2", "1:\"a\"\"b\" | 2:\"1\"\"2\""},
      {"empty fields", ",\n", "1:\"\"\"\""},
      {"quoted empty and quotes", "\"\",\"x\"\"y\"\n", "1:[][x\"y]"},
      {"line breaks inside quotes", "\"a\r\nb\",c\nd\n", "1:[a\r\nb]\"c\" | 3:\"d\""},
      {"empty lines skipped", "a\n\n\r\nb\n", "1:\"a\" | 4:\"b\""},
      {"byte order mark", "\xEF\xBB\xBFid\n", "1:\"id\""},
      {"bytes kept", "\xE9t\xE9\n", "1:\"\xE9t\xE9\""},
      {"unclosed quote", "a\n\"b,c\n", "error: line 2, column 1: the quoted field is not closed"},
      {"text after the closing quote", "\"a\"b\n", "error: line 1, column 1: text follows"},
      {"quote inside a field", "ab\"c\n", "error: line 1, column 1: a quote inside a field"},
  };
  for (const Case& c : cases) {
    const std::string got = Parsed(c.text);
    // With position 0, rfind tests for a prefix. An expected error gives only the start of the
    // message, so its later wording is free to change, while records have to match in full.
    if (std::string(c.expected).rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.id << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.id;
    }
  }
}

TEST(CsvReader, StreamsLongFieldsAcrossItsBuffer) {
  test::TempDir dir;
  // One field ends at a comma and the other at a closing quote, so both kinds of field are carried
  // over hundreds of KiB within a single record.
  const std::string unquoted(700 * 1024, 'u'), quoted(300 * 1024, 'q');
  test::WriteFile(dir / "t.csv", "a,b\n" + unquoted + ",\"" + quoted + "\"\nx,y\n");
  CsvReader reader(dir / "t.csv");
  std::vector<CsvField> fields;
  ASSERT_TRUE(reader.Next(&fields));
  // Next replaces what the vector held: after this call fields[0] is the long value of the second
  // record, not the "a" of the first.
  ASSERT_TRUE(reader.Next(&fields));
  EXPECT_EQ(fields[0].text, unquoted);
  EXPECT_EQ(fields[1].text, quoted);
  ASSERT_TRUE(reader.Next(&fields));
  // The long record holds no line break, so it counts as one line despite its size.
  EXPECT_EQ(reader.line(), 3u);
  // The last record ends with the file's final line break, so reading it uses up every byte
  // without a further call to Next.
  EXPECT_EQ(reader.bytes_read(), reader.file_size());
  // Rewind has to work from the end of the file and leads back to the first record.
  reader.Rewind();
  ASSERT_TRUE(reader.Next(&fields));
  EXPECT_EQ(fields[0].text, "a");
}

// Line breaks inside quotes are counted in chunks: a CR LF or a lone CR split by the end of the
// buffer counts once, wherever the split falls (one of the two first fields puts a CR last).
TEST(CsvReader, CountsLineBreaksSplitByItsBuffer) {
  for (const std::string& first : {std::string("a"), std::string("ab")}) {
    for (const std::string& line_break : {std::string("\r\n"), std::string("\r")}) {
      test::TempDir dir;
      std::string quoted;
      uint64_t breaks = 0;
      while (quoted.size() < 700 * 1024) quoted += "x" + line_break, ++breaks;
      test::WriteFile(dir / "t.csv", first + ",\"" + quoted + "\"\nnext\n");
      CsvReader reader(dir / "t.csv");
      std::vector<CsvField> fields;
      ASSERT_TRUE(reader.Next(&fields));
      ASSERT_EQ(fields.size(), 2u);
      EXPECT_EQ(fields[1].text, quoted);
      ASSERT_TRUE(reader.Next(&fields));
      EXPECT_EQ(fields[0].text, "next");
      EXPECT_EQ(reader.line(), 2 + breaks) << first.size() << " " << line_break.size();
    }
  }
}

TEST(ColumnInference, Cases) {
  struct Case {
    const char* id;
    std::vector<std::string> values;
    const char* expected;
  } cases[] = {
      {"integers", {"1", "-20", "", "2147483647"}, "INTEGER"},
      {"past 32 bits", {"1", "-2147483649"}, "BIGINT"},
      {"past 64 bits", {"9223372036854775808"}, "CHAR(19)"},
      {"leading zeros stay text", {"007", "12"}, "CHAR(3)"},
      {"a plus sign stays text", {"+5"}, "CHAR(2)"},
      {"decimals", {"12.5", "-0.25", "3"}, "NUMERIC(4,2)"},
      {"a fraction only", {"0.125"}, "NUMERIC(3,3)"},
      {"16 significant digits stay text", {"1234567890.123456"}, "CHAR(17)"},
      {"exponents", {"1e5", "2.5E-3", "7"}, "DOUBLE"},
      {"logicals", {"true", "F", "t", "FALSE"}, "LOGICAL"},
      {"0 and 1 are integers", {"0", "1"}, "INTEGER"},
      {"dates", {"2024-02-29", "0001-01-01"}, "DATE"},
      {"a day that does not exist", {"2023-02-29"}, "CHAR(10)"},
      {"timestamps", {"2024-01-02 03:04:05"}, "TIMESTAMP"},
      {"dates and timestamps mixed", {"2024-01-02", "2024-01-02 03:04:05"}, "CHAR(19)"},
      {"texts", {"abc", "12", "x"}, "CHAR(3)"},
      {"nothing but empty values", {"", ""}, "CHAR(1)"},
      {"254 bytes", {std::string(254, 'a')}, "CHAR(254)"},
      {"past 254 bytes", {std::string(255, 'a')}, "MEMO"},
  };
  for (const Case& c : cases) {
    ColumnInference inference;
    for (const std::string& v : c.values) inference.Add(v);
    EXPECT_EQ(inference.Result().Declared(), c.expected) << c.id;
    // The values in two parts, merged, wherever the split falls.
    for (size_t split = 0; split <= c.values.size(); ++split) {
      ColumnInference front, back;
      for (size_t i = 0; i < c.values.size(); ++i) (i < split ? front : back).Add(c.values[i]);
      front.Merge(back);
      EXPECT_EQ(front.Result().Declared(), c.expected) << c.id << ", split at " << split;
    }
  }
}

// The scan in parts on threads gives what one reading front to back gives: the types, and the
// failure met first with its line, also where line breaks inside quotes make a part's guess at
// its first record wrong, and with empty lines and CR line ends.
TEST(CsvScan, PartsOnThreadsReadAsOneReading) {
  // Values that decide a type only somewhere along the file: a BIGINT, a longest text and a
  // widest decimal late, and quoted fields with line breaks, often.
  auto file = [](int records, const std::string& line_end, int bad_at) {
    std::string text = "id,note,amount,odd" + line_end;
    for (int i = 1; i <= records; ++i) {
      text += std::to_string(i == records * 3 / 4 ? 3000000000LL : i) + ",";
      text += i % 3 == 0 ? "\"a" + line_end + "b\"\"" + line_end + std::to_string(i) + "\""
                         : std::string(i == records / 2 + 1 ? 40 : 5, 'n');
      text += "," + std::to_string(i % 100) + (i == records * 5 / 6 ? ".12345" : ".5");
      text += i == bad_at ? "" : ",x";
      text += line_end;
      if (i % 7 == 0) text += line_end;  // an empty line
    }
    return text;
  };
  auto scan = [](const std::string& path, unsigned parts) {
    CsvScan scan;
    scan.path = path;
    scan.columns = 4;
    CsvReader reader(path);
    std::vector<CsvField> header;
    reader.Next(&header);
    scan.offset = reader.position();
    scan.line = reader.next_line();
    scan.check_fields = [](const CsvReader& at, size_t fields) {
      if (fields != 4) throw Exception("line " + std::to_string(at.line()) + ": fields");
    };
    scan.parts = parts;
    scan.min_part_bytes = 1;
    std::string got;
    try {
      for (const ColumnInference& column : ScanColumns(scan, &reader)) {
        got += column.Result().Declared() + " ";
      }
    } catch (const Exception& e) {
      got = std::string("error: ") + e.what();
    }
    return got;
  };
  for (const std::string line_end : {"\n", "\r\n", "\r"}) {
    for (const int bad_at : {0, 1500, 2990}) {
      test::TempDir dir;
      test::WriteFile(dir / "t.csv", file(3000, line_end, bad_at));
      const std::string one = scan(dir / "t.csv", 1);
      if (bad_at == 0) {
        EXPECT_EQ(one, "BIGINT CHAR(40) NUMERIC(7,5) CHAR(1) ");
      } else {
        EXPECT_EQ(one.rfind("error: line ", 0), 0u) << one;
      }
      for (const unsigned parts : {2u, 5u, 16u}) {
        EXPECT_EQ(scan(dir / "t.csv", parts), one)
            << parts << " parts, line end " << line_end.size() << ", bad at " << bad_at;
      }
    }
  }
}

TEST(CsvValues, Literals) {
  struct Case {
    const char* id;
    LiteralKind kind;
    // A std::string can hold the NUL of "a\0b" when built with its length 3; a plain C string
    // would stop after the "a".
    std::string text;
    // Quoting tells an empty text from a missing one: "" gives '' when quoted and NULL when not.
    // An empty number is NULL even when quoted.
    bool quoted;
    const char* expected;  // the literal, or "!" and the start of the reason
  } cases[] = {
      {"text", LiteralKind::kText, "it's", false, "'it''s'"},
      {"missing text", LiteralKind::kText, "", false, "NULL"},
      {"empty text", LiteralKind::kText, "", true, "''"},
      {"text with a NUL", LiteralKind::kText, std::string("a\0b", 3), false,
       "CAST(X'610062' AS TEXT)"},
      {"statement in a text", LiteralKind::kText, "x'); DROP TABLE t; --", false,
       "'x''); DROP TABLE t; --'"},
      {"number", LiteralKind::kNumber, " -12.50 ", false, "-12.50"},
      {"plus sign", LiteralKind::kNumber, "+3e2", false, "3e2"},
      {"missing number", LiteralKind::kNumber, "", true, "NULL"},
      {"not a number", LiteralKind::kNumber, "1); DROP TABLE t", false, "!\"1); DROP TABLE t\" is"},
      {"logical", LiteralKind::kLogical, "Yes", false, "TRUE"},
      {"logical zero", LiteralKind::kLogical, "0", false, "FALSE"},
      {"not a logical", LiteralKind::kLogical, "maybe", false, "!\"maybe\" is not a logical"},
      {"blob", LiteralKind::kBlob, "\x01\xFF", false, "X'01FF'"},
  };
  for (const Case& c : cases) {
    std::string sql, why;
    const bool ok = AppendCsvValue(c.kind, CsvField{c.text, c.quoted}, &sql, &why);
    // The "!" is only a mark of this table, so + 1 skips it before the start of the reason is
    // compared.
    if (c.expected[0] == '!') {
      EXPECT_FALSE(ok) << c.id;
      EXPECT_EQ(why.rfind(c.expected + 1, 0), 0u) << c.id << ": " << why;
    } else {
      EXPECT_TRUE(ok) << c.id << ": " << why;
      EXPECT_EQ(sql, c.expected) << c.id;
    }
  }
}

TEST(CsvValues, ColumnListsAreColumnDefinitionsAndNothingElse) {
  std::vector<std::string> names, types;
  // The list comes back as it was written, while the collected types are normalized: "numeric(12,
  // 2)" is returned unchanged but recorded as "NUMERIC(12,2)". The quoted name loses its quotes,
  // and the PRIMARY KEY clause adds neither a name nor a type.
  EXPECT_EQ(
      ParseColumnList("id INTEGER NOT NULL, \"a b\" char(4), n numeric(12, 2), PRIMARY KEY (id)",
                      "t", &names, &types),
      "id INTEGER NOT NULL, \"a b\" char(4), n numeric(12, 2), PRIMARY KEY (id)");
  EXPECT_EQ(names, (std::vector<std::string>{"id", "a b", "n"}));
  EXPECT_EQ(types, (std::vector<std::string>{"INTEGER", "CHAR(4)", "NUMERIC(12,2)"}));
  // These lists try to close the parenthesis early, open a comment, leave a string unclosed, name
  // an unknown type, or declare no column at all.
  for (const char* bad : {"id INTEGER); DROP TABLE other; CREATE TABLE x (a INTEGER",
                          "id INTEGER) AS SELECT 1 --", "id INTEGER) --", "id INTEGER /*",
                          "id CHAR(3) DEFAULT 'x", "id WHATEVER", "PRIMARY KEY (id)", ""}) {
    // Emptied so that no list starts with names or types left by an earlier one.
    names.clear();
    types.clear();
    EXPECT_THROW(ParseColumnList(bad, "t", &names, &types), Exception) << bad;
  }
}

}  // namespace
}  // namespace qbx::tools
