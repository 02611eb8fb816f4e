// Writes DBF tables the way a host gets them: a table of every column type is made and filled
// through ExecDB, and queries over it are turned into DBF tables by SelectDB. Beside each table
// goes a JSON file of the values an independent reader must find in it; check_readers.py compares.
// The inserted values and what a reader sees of them are written side by side below, so that the
// SQL and the expectations cannot drift apart.
// Usage: make_query_types DIR        (DIR/data becomes the data directory)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/quilbrexAds.h"
#include "tests/readers/expected_json.h"

namespace {

using qbx::test::Ansi;
using qbx::test::Date;
using qbx::test::Hex;
using qbx::test::Num;
using qbx::test::Str;

const std::string kNull = "null";
const std::string kTrue = "true";
const std::string kFalse = "false";

// --- SQL literals ----------------------------------------------------------------------------

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}
std::string BlobLiteral(const std::string& bytes) {
  std::string hex = Hex(bytes);
  return "X'" + hex.substr(9, hex.size() - 11) + "'";
}

// A value as inserted, and what a reader finds for it.
struct Cell {
  std::string sql;
  std::string expected;
};
Cell Null() { return {"NULL", kNull}; }
Cell Text(const std::string& text) { return {Quote(text), Str(text)}; }
// An empty text is stored as one, but its field is as blank as a NULL's.
Cell EmptyText() { return {"''", kNull}; }
Cell Number(const std::string& literal, const std::string& as_read) {
  return {literal, Num(as_read)};
}
Cell Number(const std::string& literal) { return Number(literal, literal); }
Cell Day(const std::string& iso) { return {Quote(iso), Date(iso)}; }
Cell Logical(bool value) { return {value ? "TRUE" : "FALSE", value ? kTrue : kFalse}; }
Cell Blob(const std::string& bytes) { return {BlobLiteral(bytes), Hex(bytes)}; }

// --- Calling the library ---------------------------------------------------------------------

void Exec(const std::string& statement) {
  if (ExecDB(0, statement.c_str()) != 1) {
    throw std::runtime_error("ExecDB failed: " + std::string(getLastErrorDB()) +
                             "\n  in: " + statement.substr(0, 200));
  }
}

constexpr int kDefaultCodePage = 1252;

// A query's result as DIR/NAME.DBF, with the expected fields and records as NAME.json. The table
// is written as by a host whose ANSI code page is `host_code_page` (by default `code_page`), and
// its texts are in `code_page`.
void Select(const std::string& dir, const std::string& name, const std::string& query,
            const std::string& fields, const std::vector<std::vector<std::string>>& records,
            int code_page = kDefaultCodePage, int host_code_page = 0) {
  std::string file_name = name + ".DBF";
  std::vector<char> buffer(file_name.begin(), file_name.end());
  buffer.push_back('\0');
  if (host_code_page == 0) host_code_page = code_page;
  if (host_code_page != kDefaultCodePage) {
    setenv("QUILBREX_CODE_PAGE", std::to_string(host_code_page).c_str(), 1);
  }
  const int result = SelectDB(0, query.c_str(), dir.c_str(), buffer.data());
  unsetenv("QUILBREX_CODE_PAGE");
  if (result != 1) {
    throw std::runtime_error("SelectDB of " + name + " returned " + std::to_string(result) + ": " +
                             getLastErrorDB());
  }
  std::string json = "{\"table\": " + Str(file_name) +
                     ",\n \"code_page\": " + std::to_string(code_page) +
                     ",\n \"fields\": " + fields + ",\n \"records\": [\n";
  for (size_t r = 0; r < records.size(); ++r) {
    json += r == 0 ? "  [" : ",\n  [";
    for (size_t c = 0; c < records[r].size(); ++c) json += (c == 0 ? "" : ", ") + records[r][c];
    json += "]";
  }
  json += "\n]}\n";
  const std::string path = dir + "/" + name + ".json";
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fputs(json.c_str(), out) < 0 || std::fclose(out) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The C field of value-derived texts: as long as the longest, at least 1.
std::string CharField(const std::string& name, const std::vector<std::string>& texts) {
  size_t longest = 1;
  for (const std::string& t : texts) longest = std::max(longest, t.size());
  return "[\"" + name + "\",\"C\"," + std::to_string(longest) + ",0]";
}

// Texts that are blank in a C field read back as nothing.
std::string CharValue(const std::string& text) { return text.empty() ? kNull : Str(text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_query_types DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string data = dir + "/data";
  try {
    std::filesystem::create_directories(data);
    SetAllServerTypes(1);
    if (InitDB(data.c_str(), 0) != 103) throw std::runtime_error("InitDB failed: " + data);

    // Texts in Windows-1252: accented letters, the euro sign, dashes and quotes from 0x80-0x9F.
    const std::string description1 = "Caf\xE9 cr\xE8me \x80 5 \x96 ok";
    const std::string description4 = "\xC0\xC9\xD6\xDC\xE0\xE9\xF6\xFC\xFF \x91quoted\x92 it's";
    const std::string label3(254, 'y');
    const std::string label4 = std::string(253, 'x') + "\xE9";
    const std::string long1 = std::string(280, 'L') + " end";
    const std::string long3 = std::string(299, 'x') + "\xE9";
    const std::string long4 = "short, in a long column";
    const std::string notes3 = "line one\r\nline two\x1A after an end-of-file byte";
    const std::string notes4(1000, 'm');
    const std::string picture1("\x00\x01\xFF\x1A\x0D\x0A", 6);
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);

    struct Column {
      const char* definition;
      const char* field;  // the JSON of the DBF field it becomes
    };
    const std::vector<Column> columns = {
        {"id AUTOINC", R"(["ID","N",11,0])"},
        {"code CHAR(10)", R"(["CODE","C",10,0])"},
        {"description VARCHAR(40)", R"(["DESCRIPTIO","C",40,0])"},
        {"label VARCHAR(254)", R"(["LABEL","C",254,0])"},
        {"longtext VARCHAR(300)", R"(["LONGTEXT","M",10,0])"},
        {"notes MEMO", R"(["NOTES","M",10,0])"},
        {"amount NUMERIC(9,2)", R"(["AMOUNT","N",11,2])"},
        {"qty NUMERIC(5)", R"(["QTY","N",6,0])"},
        {"wide NUMERIC(30,2)", R"(["WIDE","N",20,2])"},
        {"rate DECIMAL(12,4)", R"(["RATE","N",14,4])"},
        {"small SMALLINT", R"(["SMALL","N",6,0])"},
        {"whole INTEGER", R"(["WHOLE","N",11,0])"},
        {"big BIGINT", R"(["BIG","N",20,0])"},
        {"ratio DOUBLE", R"(["RATIO","N",20,5])"},
        {"price MONEY", R"(["PRICE","N",20,4])"},
        {"born DATE", R"(["BORN","D",8,0])"},
        {"at_time TIME", R"(["AT_TIME","C",8,0])"},
        {"stamp TIMESTAMP", R"(["STAMP","C",19,0])"},
        {"ok LOGICAL", R"(["OK","L",1,0])"},
        {"picture BLOB", R"(["PICTURE","M",10,0])"},
    };
    // Typical values; NULL everywhere; the smallest values and edge lengths; the largest.
    const std::vector<std::vector<Cell>> rows = {
        {Null(),
         Text("AB-1"),
         Text(description1),
         Text("plain"),
         Text(long1),
         Text("short memo"),
         Number("1234.5", "1234.50"),
         Number("42"),
         Number("1234567890123.45"),
         Number("3.1416"),
         Number("12"),
         Number("123456"),
         Number("9007199254740993"),
         Number("0.25", "0.25000"),
         Number("19.99", "19.9900"),
         Day("2024-02-29"),
         Text("13:45:00"),
         {"'2024-01-02 03:04:05'", Str("2024-01-02T03:04:05")},
         Logical(true),
         Blob(picture1)},
        {Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(),
         Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null(), Null()},
        {Null(),
         Text("Z"),
         EmptyText(),
         Text(label3),
         Text(long3),
         Text(notes3),
         Number("-9999999.99"),
         Number("-99999"),
         Number("-1234567890123.45"),
         Number("-0.0001"),
         Number("-32768"),
         Number("-2147483648"),
         Number("-9223372036854775808"),
         Number("-1e-5", "-0.00001"),
         Number("-99999999999.9999"),
         Day("0001-01-01"),
         Text("00:00:00"),
         {"'1999-12-31 23:59:59'", Str("1999-12-31T23:59:59")},
         Logical(false),
         {"X''", kNull}},
        {Null(),
         Text("ABCDEFGHIJ"),
         Text(description4),
         Text(label4),
         Text(long4),
         Text(notes4),
         Number("0", "0.00"),
         Number("99999"),
         Number("0.01"),
         Number("99999999.9999"),
         Number("32767"),
         Number("2147483647"),
         Number("9223372036854775807"),
         Number("12345.5", "12345.50000"),
         Number("0.0001"),
         Day("9999-12-31"),
         Text("23:59:59"),
         {"'2024-02-29 12:00:00'", Str("2024-02-29T12:00:00")},
         Logical(true),
         Blob(every_byte)},
    };

    std::string create = "CREATE TABLE types (";
    std::string fields = "[";
    for (size_t c = 0; c < columns.size(); ++c) {
      create += (c == 0 ? "" : ", ") + std::string(columns[c].definition);
      fields += (c == 0 ? "" : ",") + std::string(columns[c].field);
    }
    Exec(create + ")");
    fields += "]";
    std::vector<std::vector<std::string>> records;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::string insert = "INSERT INTO types VALUES (";
      records.emplace_back();
      for (size_t c = 0; c < rows[r].size(); ++c) {
        insert += (c == 0 ? "" : ", ") + rows[r][c].sql;
        // AUTOINC numbers the rows as they come.
        records.back().push_back(c == 0 ? Num(std::to_string(r + 1)) : rows[r][c].expected);
      }
      Exec(insert + ")");
    }
    Select(dir, "QTYPES", "SELECT * FROM types ORDER BY id", fields, records);

    // Expressions: fields laid out from the values the query returns.
    const std::vector<std::string> upper = {AsciiUpper(description1), "", "",
                                            AsciiUpper(description4)};
    const std::vector<std::string> joined = {"AB-1-" + description1, "-", "Z-",
                                             "ABCDEFGHIJ-" + description4};
    const std::vector<std::string> part = {description1.substr(3, 3), "", "",
                                           description4.substr(3, 3)};
    Select(
        dir, "QEXPRS",
        "SELECT id, amount * 2 AS dbl, UPPER(description), whole + 0.5 AS half, "
        "CONCAT(code, '-', description) AS joined, IIF(ok, 'yes', 'no') AS yn, "
        "small * whole AS product, LENGTH(description) AS desc_len, "
        "SUBSTRING(description, 4, 3) AS part, IIF(id = 1, 'text', id) AS mixed, "
        "longtext || '' AS longcopy, id / 3.0 AS third, NULL AS no_value "
        "FROM types ORDER BY id",
        "[[\"ID\",\"N\",11,0],[\"DBL\",\"N\",20,2]," + CharField("EXPR", upper) +
            ",[\"HALF\",\"N\",20,1]," + CharField("JOINED", joined) +
            ",[\"YN\",\"C\",3,0],[\"PRODUCT\",\"N\",20,0],[\"DESC_LEN\",\"N\",20,0]," +
            CharField("PART", part) +
            ",[\"MIXED\",\"C\",4,0],[\"LONGCOPY\",\"M\",10,0],[\"THIRD\",\"N\",20,15]," +
            "[\"NO_VALUE\",\"C\",1,0]]",
        {
            {Num("1"), Num("2469.00"), CharValue(upper[0]), Num("123456.5"), CharValue(joined[0]),
             Str("yes"), Num("1481472"), Num(std::to_string(description1.size())),
             CharValue(part[0]), Str("text"), Str(long1), Num("0.333333333333333"), kNull},
            {Num("2"), kNull, kNull, kNull, CharValue(joined[1]), Str("no"), kNull, kNull, kNull,
             Str("2"), kNull, Num("0.666666666666667"), kNull},
            {Num("3"), Num("-19999999.98"), kNull, Num("-2147483647.5"), CharValue(joined[2]),
             Str("no"), Num("70368744177664"), Num("0"), kNull, Str("3"), Str(long3),
             Num("1.000000000000000"), kNull},
            {Num("4"), Num("0.00"), CharValue(upper[3]), Num("2147483647.5"), CharValue(joined[3]),
             Str("yes"), Num("70366596661249"), Num(std::to_string(description4.size())),
             CharValue(part[3]), Str("4"), Str(long4), Num("1.333333333333333"), kNull},
        });

    // Aggregates over groups; the groups come in the order of ok: NULL, FALSE, TRUE.
    Select(dir, "QGROUPS",
           "SELECT ok, COUNT(*) AS n, SUM(amount) AS total, MAX(born) AS latest, "
           "AVG(small) AS avg_small, MIN(code) AS first_code FROM types GROUP BY ok ORDER BY ok",
           R"([["OK","L",1,0],["N","N",20,0],["TOTAL","N",20,2],["LATEST","C",10,0],)"
           R"(["AVG_SMALL","N",20,1],["FIRST_CODE","C",4,0]])",
           {
               {kNull, Num("1"), kNull, kNull, kNull, kNull},
               {kFalse, Num("1"), Num("-9999999.99"), Str("0001-01-01"), Num("-32768.0"), Str("Z")},
               {kTrue, Num("2"), Num("1234.50"), Str("9999-12-31"), Num("16389.5"), Str("AB-1")},
           });

    // A host on a Cyrillic system: its texts are its own bytes, and the table is marked 1251.
    const std::string greeting = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0";
    const std::string letters = "\xA8\xB8 \x80\x90 \xB9 \xDF";  // 0x80-0xBF as well
    const std::string pangram =
        "\xD1\xFA\xE5\xF8\xFC \xE6\xE5 \xE5\xF9\xB8 \xFD\xF2\xE8\xF5 \xEC\xFF\xE3\xEA\xE8\xF5 "
        "\xF4\xF0\xE0\xED\xF6\xF3\xE7\xF1\xEA\xE8\xF5 \xE1\xF3\xEB\xEE\xEA, \xE4\xE0 "
        "\xE2\xFB\xEF\xE5\xE9 \xF7\xE0\xFE.";
    Exec("CREATE TABLE words (id AUTOINC, word VARCHAR(20), note MEMO)");
    Exec("INSERT INTO words (word, note) VALUES (" + Quote(greeting) + ", " + Quote(pangram) +
         "), (" + Quote(letters) + ", NULL)");
    Select(dir, "QCYRILLIC", "SELECT word, note, word || '!' AS loud FROM words ORDER BY id",
           "[[\"WORD\",\"C\",20,0],[\"NOTE\",\"M\",10,0]," +
               CharField("LOUD", {greeting + "!", letters + "!"}) + "]",
           {
               {Ansi(greeting), Ansi(pangram), Ansi(greeting + "!")},
               {Ansi(letters), kNull, Ansi(letters + "!")},
           },
           1251);

    // A table that keeps Windows-1251 texts on this 1252 host (as an import of such a file makes
    // it): its result carries its mark; joined with a table of the host's texts, the host's.
    Exec("CREATE TABLE kept CODEPAGE = 1251 (word CHAR(12), note MEMO)");
    Exec("INSERT INTO kept VALUES (" + Quote(greeting) + ", " + Quote(pangram) + ")");
    Select(dir, "QKEPT", "SELECT word, note FROM kept",
           "[[\"WORD\",\"C\",12,0],[\"NOTE\",\"M\",10,0]]", {{Ansi(greeting), Ansi(pangram)}}, 1251,
           kDefaultCodePage);
    Exec("CREATE TABLE host (word CHAR(3))");
    Exec("INSERT INTO host VALUES ('abc')");
    Select(dir, "QMIXED", "SELECT kept.word, host.word AS other FROM kept, host",
           "[[\"WORD\",\"C\",12,0],[\"OTHER\",\"C\",3,0]]", {{Ansi(greeting), Str("abc")}});
    CloseDB();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_query_types: %s\n", e.what());
    CloseDB();
    return 1;
  }
  return 0;
}
