// Tests of the DBF/FPT writer and reader: number formatting against the C library, the bytes of a
// small table against a golden file, round trips through the reader, the writer's refusals, and
// the reader's checks of damaged files.
#include "xbase/dbf_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/dbf_fixtures.h"
#include "tests/unit/test_support.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"
#include "xbase/number_format.h"

namespace qbx::xbase {
namespace {

// Formatted fields are made of spaces, digits, a sign and a point, so this text cannot be mistaken
// for a field's content.
constexpr char kNoFit[] = "<no fit>";
// What the bytes around and under a field hold before it is formatted.
constexpr char kUntouched = '#';

// The field's text, or kNoFit when the number is refused. A refused number leaves every byte as
// it was (a field that refuses a value keeps its blanks); an accepted one writes exactly the
// field's bytes. Anything else comes back as a text saying what was written where.
template <typename Value, typename Format>
std::string Formatted(Format format, Value value, size_t length, size_t decimals) {
  // One guard byte stands on each side of the field. For length 8 the string is 10 bytes: the
  // field is at 1 to 8, the guards are at 0 and 9. A terminating NUL written after the field would
  // land on the back guard.
  std::string out(length + 2, kUntouched);
  const bool fits = format(value, length, decimals, &out[1]);
  // The guards are looked at before the verdict, so a write outside the field shows up for
  // accepted and refused numbers alike.
  if (out.front() != kUntouched || out.back() != kUntouched) return "<wrote outside: " + out + ">";
  if (fits) return out.substr(1, length);
  if (out != std::string(length + 2, kUntouched)) return "<refused, yet wrote: " + out + ">";
  return kNoFit;
}

// The double parameter fixes the template's Value, so the formatter is called with a double even
// where a test passes a whole number.
std::string FormattedReal(double value, size_t length, size_t decimals) {
  return Formatted(FormatRealField, value, length, decimals);
}

// The value stays an int64_t all the way. A detour through double would change numbers such as
// INT64_MAX, since a double holds whole numbers exactly only up to 2^53.
std::string FormattedInteger(int64_t value, size_t length, size_t decimals) {
  return Formatted(FormatIntegerField, value, length, decimals);
}

TEST(DbfWriterFormat, Cases) {
  struct Case {
    const char* id;
    double value;
    size_t length, decimals;
    const char* expected;
  } cases[] = {
      {"plain", 123.45, 8, 2, "  123.45"},
      {"negative", -123.45, 8, 2, " -123.45"},
      {"exactly full", -123.45, 7, 2, "-123.45"},
      {"one too wide", -123.45, 6, 2, kNoFit},
      {"binary below the tie", 2.675, 6, 2, "  2.67"},  // 2.67499999...
      {"exact tie away from zero", 0.125, 5, 2, " 0.13"},
      {"negative exact tie", -0.125, 5, 2, "-0.13"},
      {"tie at zero places", 2.5, 3, 0, "  3"},
      {"round up carries", 9.999, 5, 2, "10.00"},
      {"carry makes it too wide", 9.999, 4, 2, kNoFit},
      {"leading zero", 0.5, 4, 2, "0.50"},
      {"negative rounding to zero has no sign", -0.001, 4, 2, "0.00"},
      {"negative zero", -0.0, 3, 0, "  0"},
      {"subnormal", 5e-324, 4, 2, "0.00"},
      {"no point at zero places", 42.0, 4, 0, "  42"},
      {"twenty digits", 12345678901234567168.0, 20, 0, "12345678901234567168"},
      {"past twenty digits", 1e20, 20, 0, kNoFit},
      {"huge", 1e300, 20, 0, kNoFit},
      {"infinity", INFINITY, 20, 0, kNoFit},
      {"nan", NAN, 20, 0, kNoFit},
      {"many decimals", 0.1, 20, 18, "0.100000000000000006"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormattedReal(c.value, c.length, c.decimals), c.expected) << c.id;
  }
}

// Decimals of an integer are zeros and take room like any digits: -5 with two decimals is "-5.00",
// five characters, so a field of eight has three spaces, while 100 with two decimals needs six and
// is refused in five. INT64_MIN has no positive counterpart in int64_t, so its digits cannot be
// had by plain negation.
TEST(DbfWriterFormat, IntegerCases) {
  struct Case {
    const char* id;
    int64_t value;
    size_t length, decimals;
    const char* expected;
  } cases[] = {
      {"zero", 0, 3, 0, "  0"},
      {"with decimals", -5, 8, 2, "   -5.00"},
      {"smallest", INT64_MIN, 20, 0, "-9223372036854775808"},
      {"largest", INT64_MAX, 19, 0, "9223372036854775807"},
      {"one too wide", 100000, 5, 0, kNoFit},
      {"sign makes it too wide", -10000, 5, 0, kNoFit},
      {"decimals make it too wide", 100, 5, 2, kNoFit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormattedInteger(c.value, c.length, c.decimals), c.expected) << c.id;
  }
}

// The digit loops split a number into 32-bit pieces at 10^9 (with a division by multiplication) and
// write two digits at a time: the edges of those pieces, of 2^32 and of 2^64, as integers and as
// doubles, and field widths that fit exactly or by one place too few.
TEST(DbfWriterFormat, EdgesOfTheDigitLoops) {
  // Most edges come with the narrowest field that fits or with one a place too small. 4294967296
  // with two decimals takes ten digits, the point and two zeros, so 13 places hold it and 12 do
  // not.
  struct IntegerCase {
    int64_t value;
    size_t length, decimals;
    const char* expected;
  } integers[] = {
      {INT64_MIN, 20, 0, "-9223372036854775808"},
      {INT64_MIN, 19, 0, kNoFit},
      {INT64_MIN + 1, 20, 0, "-9223372036854775807"},
      {INT64_MAX, 20, 0, " 9223372036854775807"},
      {INT64_MAX, 18, 0, kNoFit},
      {INT64_MAX - 1, 19, 0, "9223372036854775806"},
      {4294967295, 10, 0, "4294967295"},  // 2^32 - 1, the last number of the 32-bit loop
      {4294967295, 9, 0, kNoFit},
      {4294967296, 10, 0, "4294967296"},  // 2^32, the first of the split
      {4294967297, 12, 0, "  4294967297"},
      {-4294967295, 11, 0, "-4294967295"},
      {-4294967296, 11, 0, "-4294967296"},
      {-4294967296, 10, 0, kNoFit},
      {4294967296, 13, 2, "4294967296.00"},
      {4294967296, 12, 2, kNoFit},
      {999999999, 9, 0, "999999999"},
      {1000000000, 10, 0, "1000000000"},
      {1000000001, 10, 0, "1000000001"},
      {999999999999999999, 18, 0, "999999999999999999"},
      {1000000000000000000, 19, 0, "1000000000000000000"},  // 10^18: two splits, zeros inside
      {1000000000000000001, 19, 0, "1000000000000000001"},
      {1000000001000000001, 19, 0, "1000000001000000001"},
      {5000000000000000000, 19, 0, "5000000000000000000"},
      {-1000000000000000000, 20, 0, "-1000000000000000000"},
      {99, 2, 0, "99"},
      {100, 2, 0, kNoFit},
      {10, 3, 0, " 10"},
      {9, 1, 0, "9"},
      {-9, 1, 0, kNoFit},
      {-9, 2, 0, "-9"},
      {0, 1, 0, "0"},
      {0, 4, 2, "0.00"},
      {0, 3, 2, kNoFit},
      {-1, 5, 2, "-1.00"},
      {7, 20, 18, "7.000000000000000000"},
  };
  for (const IntegerCase& c : integers) {
    EXPECT_EQ(FormattedInteger(c.value, c.length, c.decimals), c.expected)
        << c.value << " in " << c.length << "," << c.decimals;
  }
  // The result depends on the stored double, not on the literal. 4294967295.5 is held exactly and
  // is a true tie, so it goes up; 42949672.955 is held slightly below the tie and goes down.
  struct RealCase {
    double value;
    size_t length, decimals;
    const char* expected;
  } reals[] = {
      {4294967295.0, 10, 0, "4294967295"},
      {4294967296.0, 10, 0, "4294967296"},
      {4294967295.5, 10, 0, "4294967296"},  // a tie, away from zero, across 2^32
      {-4294967295.5, 11, 0, "-4294967296"},
      {4294967295.25, 13, 2, "4294967295.25"},
      {42949672.955, 11, 2, "42949672.95"},  // 42949672.95499999821186065673828125
      {999999999.5, 10, 0, "1000000000"},
      {9223372036854775808.0, 19, 0, "9223372036854775808"},  // 2^63
      {-9223372036854775808.0, 20, 0, "-9223372036854775808"},
      {18446744073709549568.0, 20, 0, "18446744073709549568"},  // the last double below 2^64
      {18446744073709551616.0, 20, 0, "18446744073709551616"},  // 2^64: past the 64-bit loop
      {18446744073709551616.0, 19, 0, kNoFit},
      {36893488147419103232.0, 20, 0, "36893488147419103232"},  // 2^65
      {-0.0, 1, 0, "0"},
      {-0.0, 4, 2, "0.00"},
      {-0.0, 3, 2, kNoFit},
      {-0.004, 4, 2, "0.00"},   // rounds to a negative zero: no sign
      {-0.005, 5, 2, "-0.01"},  // 0.005000000000000000104...: away from zero
      {0.5, 1, 0, "1"},
      {-0.5, 2, 0, "-1"},
      {-0.5, 1, 0, kNoFit},
      {1e-9, 20, 9, "         0.000000001"},
      {123456789.123456789, 20, 9, " 123456789.123456791"},
      {0.1, 20, 18, "0.100000000000000006"},
  };
  for (const RealCase& c : reals) {
    // Twenty-five significant digits show which double was really tested: 0.1 appears as
    // 0.1000000000000000055511151. The default stream output would hide that difference.
    char exact[64];
    std::snprintf(exact, sizeof exact, "%.25g", c.value);
    EXPECT_EQ(FormattedReal(c.value, c.length, c.decimals), c.expected)
        << exact << " in " << c.length << "," << c.decimals;
  }
}

// Integers of every magnitude against "%lld", with decimals and in fields of every width.
TEST(DbfWriterFormat, IntegersMatchPrintf) {
  // The fixed seed makes the sequence the same in each run, so a failing number comes up again.
  std::mt19937_64 random(20240917);
  for (int i = 0; i < 200000; ++i) {
    // The magnitude drawn first, so that short numbers come as often as long ones.
    const uint64_t bits = random();
    // A shift of 60 leaves at most four bits, a number up to 15; a shift of 0 keeps all 64, and
    // the cast then makes the value negative when the top bit is set.
    const int shift = static_cast<int>(random() % 64);
    int64_t value = static_cast<int64_t>(bits >> shift);
    // Negating INT64_MIN overflows, which is undefined for signed integers, so that value is kept
    // as it is.
    if (random() % 2 == 0) value = value == INT64_MIN ? value : -value;
    // Random draws would hardly ever hit the two extremes, so they are put in: round 0 takes
    // INT64_MIN, round 1000 takes INT64_MAX, and so on by turns.
    if (i % 1000 == 0) value = i % 2000 == 0 ? INT64_MIN : INT64_MAX;
    const size_t decimals = static_cast<size_t>(random() % 4 == 0 ? random() % 19 : 0);
    const size_t length = static_cast<size_t>(1 + random() % 20);
    // The text without padding is the reference: -7 with two decimals gives "-7.00". Its size
    // alone decides whether the field must refuse the number, and the difference to the field's
    // length is the padding expected in front.
    std::string want = std::to_string(value);
    if (decimals > 0) want += "." + std::string(decimals, '0');
    const std::string got = FormattedInteger(value, length, decimals);
    if (want.size() > length) {
      EXPECT_EQ(got, kNoFit) << want << " in " << length;
    } else {
      EXPECT_EQ(got, std::string(length - want.size(), ' ') + want) << want << " in " << length;
    }
  }
}

// Against "%.*f" for values of every magnitude; the two differ only on exact ties, where we round
// away from zero and the C library to even.
TEST(DbfWriterFormat, MatchesPrintfExceptOnTies) {
  // Three kinds of value take turns: arbitrary bit patterns, scaled 53-bit numbers, and multiples
  // of one eighth. The last kind makes exact ties common, which the first two would seldom
  // produce.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 200000; ++i) {
    double value;
    if (i % 3 == 0) {
      const uint64_t bits = random();
      // Copying the bits reaches the whole range of exponents, subnormals included, without
      // breaking the aliasing rules. Patterns that are infinite or not a number have no digits to
      // compare and are skipped.
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) continue;
    } else if (i % 3 == 1) {
      // Shifting by 11 leaves 53 bits, as many as a double's significand holds, so the conversion
      // is exact. The exponent runs from -100 to 19 and spreads the values from tiny fractions to
      // numbers too wide for the field.
      value =
          std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 100);
    } else {
      // The cast to a signed type comes before the subtraction, which would wrap round in unsigned
      // arithmetic. Dividing by eight is exact, and the results run from -125000 to 125000.
      value = static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000) / 8.0;
    }
    const int decimals = static_cast<int>(random() % 19);
    // The largest double has 309 digits before the point; with a sign, the point, 18 decimals and
    // the NUL that makes 330 characters.
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.*f", decimals, value);
    std::string want = expected;
    // The C library keeps the sign of a value that rounds to zero, as in "-0.00", while the field
    // is expected to show "0.00". A text made up of nothing but a minus, zeros and a point is such
    // a zero.
    if (want[0] == '-' && want.find_first_not_of("-0.") == std::string::npos) want.erase(0, 1);
    char longer[500];
    // Eighty more decimals show what the rounding cut off. For 0.125 at two decimals the tail is a
    // 5 followed by zeros, a tie; for 2.675 it starts with 4, so it is none.
    std::snprintf(longer, sizeof longer, "%.*f", decimals + 80, value);
    const std::string tail =
        std::string(longer).substr(std::string(longer).find('.') + 1 + decimals);
    const bool tie = tail[0] == '5' && tail.find_first_not_of('0', 1) == std::string::npos;
    std::string got = FormattedReal(value, 20, static_cast<size_t>(decimals));
    if (want.size() > 20) {
      EXPECT_EQ(got, kNoFit) << expected;
      continue;
    }
    ASSERT_NE(got, kNoFit) << expected;
    got.erase(0, got.find_first_not_of(' '));
    // On a tie only acceptance is checked here, since the two roundings may rightly differ; the
    // fixed cases above hold the expected texts for ties.
    if (!tie) {
      EXPECT_EQ(got, want) << "value " << expected << " decimals " << decimals;
    }
  }
}

// --- Files -----------------------------------------------------------------------------------

std::vector<FieldSpec> AllTypes() {
  // The order is part of the contract with the tests below: the setters address fields by their
  // index here. The widths add up to 37, and the deletion flag makes a record 38 bytes.
  return {{"NAME", kTypeCharacter, 5, 0}, {"AMOUNT", kTypeNumeric, 7, 2},
          {"RATIO", kTypeFloat, 6, 3},    {"BORN", kTypeDate, 8, 0},
          {"OK", kTypeLogical, 1, 0},     {"NOTES", kTypeMemo, 10, 0}};
}

// Two records: every field set, then every field blank; plus a binary memo in a third.
void WriteAllTypes(const std::string& table, const std::string& memo) {
  // The values are tied to the raw record spelled out in the round trip test and to the golden
  // files, so a change here means changing both.
  DbfWriter writer(table, memo, AllTypes());
  writer.BeginRecord();
  EXPECT_TRUE(writer.SetText(0, "Ab\xE9", 3));
  EXPECT_TRUE(writer.SetReal(1, -12.5));
  // An integer goes into a field with three decimals on purpose: it must come out as "1.000", just
  // as a real would.
  EXPECT_TRUE(writer.SetInteger(2, 1));
  EXPECT_TRUE(writer.SetDate(3, 1999, 12, 31));
  writer.SetLogical(4, true);
  const std::string text(60, 'x');  // 8 + 60 bytes: two blocks
  writer.SetMemo(5, text.data(), text.size(), false);
  // A record is begun and left without any setter call, so it must reach the file with its fields
  // blank.
  writer.BeginRecord();
  writer.BeginRecord();
  writer.SetLogical(4, false);
  // The length is passed because the data starts with a NUL byte and would count as empty if it
  // were measured as a C string. The last argument marks the memo as binary.
  writer.SetMemo(5, "\x00\x01\x02", 3, true);
  writer.Finish();
  EXPECT_EQ(writer.record_count(), 3u);
}

// The table is taken by value, so the caller's copy keeps its real date, which the golden test
// still checks after the comparison.
std::string MaskDate(std::string table) {
  for (size_t i = kLastUpdateOffset; i < kLastUpdateOffset + 3; ++i) table[i] = '\0';
  return table;
}

// The golden files were checked by hand against xbase/FORMAT.md and read back with independent
// readers. Set QBX_WRITE_GOLDEN=1 to write them anew after a deliberate change of the format.
TEST(DbfWriterFile, MatchesGoldenFiles) {
  test::TempDir dir;
  WriteAllTypes(dir / "TYPES.DBF", dir / "TYPES.FPT");
  const std::string table = test::ReadFile(dir / "TYPES.DBF");
  const std::string memo = test::ReadFile(dir / "TYPES.FPT");
  const std::string golden = std::string(QBX_FIXTURES_DIR) + "/golden_types";
  // The date is masked before writing, so new golden files do not differ from day to day. In such
  // a run the comparisons below read back what was just written and prove nothing about the
  // format.
  if (getenv("QBX_WRITE_GOLDEN") != nullptr) {
    test::WriteFile(golden + ".dbf", MaskDate(table));
    test::WriteFile(golden + ".fpt", memo);
  }
  EXPECT_EQ(MaskDate(table), test::ReadFile(golden + ".dbf"));
  EXPECT_EQ(memo, test::ReadFile(golden + ".fpt"));
  // The date is today's, with the year as year - 1900.
  const std::time_t now = std::time(nullptr);
  // The year byte must be read as unsigned: 2028 is stored as 128, which a signed char would turn
  // into a negative number.
  EXPECT_EQ(static_cast<unsigned char>(table[kLastUpdateOffset]) + 1900,
            std::localtime(&now)->tm_year + 1900);
  EXPECT_GE(table[kLastUpdateOffset + 1], 1);
  EXPECT_LE(table[kLastUpdateOffset + 1], 12);
}

TEST(DbfWriterFile, RoundTripsThroughTheReader) {
  test::TempDir dir;
  WriteAllTypes(dir / "T.DBF", dir / "T.FPT");
  DbfReader reader(dir / "T.DBF");
  EXPECT_EQ(reader.version(), kVersionWithMemo);
  EXPECT_EQ(reader.code_page(), kCodePageWindows1252);
  EXPECT_EQ(reader.record_count(), 3u);
  // The header is 32 bytes, then 32 for each of the six field descriptors and one terminator, 225
  // in all. The record adds the deletion flag to the field widths. RATIO starts at 13: one flag
  // byte, five of NAME and seven of AMOUNT.
  EXPECT_EQ(reader.header_length(), 32u + 6 * 32 + 1);
  EXPECT_EQ(reader.record_length(), 1u + 5 + 7 + 6 + 8 + 1 + 10);
  ASSERT_EQ(reader.fields().size(), 6u);
  EXPECT_EQ(reader.fields()[2].name, "RATIO");
  EXPECT_EQ(reader.fields()[2].offset, 13u);

  std::vector<DbfCell> cells;
  ASSERT_TRUE(reader.Next(&cells));
  // Read by widths: a blank deletion flag, the name padded to five, " -12.50" in seven, " 1.000"
  // in six, the date, the logical, and the memo's block number right-aligned in ten.
  EXPECT_EQ(reader.raw_record(),
            " Ab\xE9   -12.50 1.000"
            "19991231"
            "T"
            "         8");
  // The reader gives the cells without their padding, and a memo cell holds the memo's content
  // rather than the block number seen in the raw record.
  EXPECT_EQ(cells[0].text, "Ab\xE9");
  EXPECT_EQ(cells[1].text, "-12.50");
  EXPECT_EQ(cells[5].text, std::string(60, 'x'));
  EXPECT_FALSE(cells[5].binary);
  ASSERT_TRUE(reader.Next(&cells));
  EXPECT_EQ(reader.raw_record(), " " + std::string(reader.record_length() - 1, ' '));
  for (const DbfCell& cell : cells) EXPECT_TRUE(cell.blank);
  ASSERT_TRUE(reader.Next(&cells));
  // False is stored as "F" and so stays distinct from the blank of a logical that was never set,
  // as in the record before.
  EXPECT_EQ(cells[4].text, "F");
  EXPECT_EQ(cells[5].text, std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(cells[5].binary);
  EXPECT_FALSE(reader.Next(&cells));
}

TEST(DbfWriterFile, TableWithoutMemoHasNoMemoFile) {
  test::TempDir dir;
  {
    // A memo path is given although no field needs one. The scope ends the writer's life before
    // the files are looked at.
    DbfWriter writer(dir / "T.DBF", dir / "T.FPT", {{"N", kTypeNumeric, 3, 0}});
    writer.Finish();
  }
  EXPECT_FALSE(test::Exists(dir / "T.FPT"));
  const std::string table = test::ReadFile(dir / "T.DBF");
  ASSERT_EQ(table.size(), 32u + 32 + 1 + 1);  // no records: header, terminator, end mark
  EXPECT_EQ(table[0], static_cast<char>(kVersionNoMemo));
  EXPECT_EQ(table.back(), static_cast<char>(kEndOfFile));
  EXPECT_EQ(DbfReader(dir / "T.DBF").record_count(), 0u);
}

TEST(DbfWriterFile, RefusesBadLayouts) {
  // One field more than the limit, with distinct names, so the count is the one thing wrong with
  // this layout.
  std::vector<FieldSpec> too_many(kMaxFields + 1, FieldSpec{"F", kTypeLogical, 1, 0});
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i].name = "F" + std::to_string(i);
  struct Case {
    const char* id;
    std::vector<FieldSpec> fields;
  } cases[] = {
      {"no fields", {}},
      {"lower-case name", {{"name", kTypeCharacter, 1, 0}}},
      {"name of 11", {{"ABCDEFGHIJK", kTypeCharacter, 1, 0}}},
      {"name starting with a digit", {{"1A", kTypeCharacter, 1, 0}}},
      {"C of 255", {{"A", kTypeCharacter, 255, 0}}},
      {"N of 21", {{"A", kTypeNumeric, 21, 0}}},
      {"no room for the point", {{"A", kTypeNumeric, 20, 19}}},
      {"16 decimals", {{"A", kTypeNumeric, 20, 16}}},
      {"D of 10", {{"A", kTypeDate, 10, 0}}},
      {"unknown type", {{"A", 'X', 4, 0}}},
      {"too many fields", too_many},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    // The constructor itself must throw. An accepted layout is noted without ending the loop, so
    // the remaining cases still run.
    try {
      DbfWriter writer(dir / "T.DBF", dir / "T.FPT", c.fields);
      ADD_FAILURE() << c.id << ": accepted";
    } catch (const DbfWriter::Error& e) {
      EXPECT_EQ(e.kind(), DbfWriter::ErrorKind::kBadLayout) << c.id;
    }
    // The refusal must come before a file is made. The cases share one path, so a file left behind
    // could also make the next case fail for the wrong reason.
    EXPECT_FALSE(test::Exists(dir / "T.DBF")) << c.id;
  }
}

// The mark names the host's code page; the texts stay the host's bytes.
TEST(DbfWriterFile, MarksTheHostCodePage) {
  struct Case {
    const char* setting;  // nullptr: unset
    uint8_t mark;
  } cases[] = {
      {nullptr, kCodePageWindows1252},
      {"1252", 0x03},
      {"1251", 0xC9},
      {"1250", 0xC8},
      {"1253", 0xCB},
      {"932", 0x7B},
      {"866", 0x65},
      {"65001", kCodePageNone},
      {"1257", kCodePageNone},
      {"0", 0x00},
      {"70000", 0x00},
      {"cp1251", 0x00},
  };
  // The six bytes all lie above 0x7F and fill the field exactly, so any conversion between code
  // pages would show in the text read back.
  const std::string text = "\xCF\xF0\xE8\xE2\xE5\xF2";
  for (const Case& c : cases) {
    test::TempDir dir;
    // The variable is set before the writer is constructed and removed before the table is read,
    // so the mark found below comes from the file and no setting leaks into other tests.
    if (c.setting != nullptr) setenv("QUILBREX_CODE_PAGE", c.setting, 1);
    {
      DbfWriter writer(dir / "T.DBF", dir / "T.FPT", {{"NAME", kTypeCharacter, 6, 0}});
      writer.BeginRecord();
      EXPECT_TRUE(writer.SetText(0, text.data(), text.size()));
      writer.Finish();
    }
    unsetenv("QUILBREX_CODE_PAGE");
    DbfReader reader(dir / "T.DBF");
    const char* id = c.setting != nullptr ? c.setting : "unset";
    EXPECT_EQ(reader.code_page(), c.mark) << id;
    std::vector<DbfCell> cells;
    ASSERT_TRUE(reader.Next(&cells)) << id;
    EXPECT_EQ(cells[0].text, text) << id;
  }
}

TEST(DbfWriterFile, NeverReplacesAFile) {
  test::TempDir dir;
  // The memo file alone is in the way while the table's name is free. The error must name the file
  // that exists, and the file's content must survive.
  test::WriteFile(dir / "T.FPT", "keep");
  try {
    DbfWriter writer(dir / "T.DBF", dir / "T.FPT", AllTypes());
    FAIL() << "accepted";
  } catch (const DbfWriter::Error& e) {
    EXPECT_EQ(e.kind(), DbfWriter::ErrorKind::kFileExists);
    EXPECT_NE(std::string(e.what()).find("T.FPT"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test::ReadFile(dir / "T.FPT"), "keep");
}

TEST(DbfWriterFile, SettersRefuseWhatDoesNotFit) {
  test::TempDir dir;
  DbfWriter writer(
      dir / "T.DBF", dir / "T.FPT",
      {{"C", kTypeCharacter, 3, 0}, {"N", kTypeNumeric, 4, 1}, {"D", kTypeDate, 8, 0}});
  writer.BeginRecord();
  // A text too long is refused, not cut to three characters. For N, 100 would need "100.0", five
  // places in a field of four; 99.96 rounds to that same text, while 99.94 becomes "99.9" and
  // fits.
  EXPECT_FALSE(writer.SetText(0, "abcd", 4));
  EXPECT_TRUE(writer.SetText(0, "abc", 3));
  EXPECT_FALSE(writer.SetInteger(1, 100));
  EXPECT_FALSE(writer.SetReal(1, 99.96));  // 100.0 after rounding
  EXPECT_TRUE(writer.SetReal(1, 99.94));
  EXPECT_FALSE(writer.SetDate(2, 2023, 2, 29));
  EXPECT_FALSE(writer.SetDate(2, 0, 1, 1));
  EXPECT_TRUE(writer.SetDate(2, 2024, 2, 29));
  EXPECT_TRUE(writer.SetDate(2, 1, 1, 1));
  writer.Finish();
  DbfReader reader(dir / "T.DBF");
  std::vector<DbfCell> cells;
  ASSERT_TRUE(reader.Next(&cells));
  // Each field shows its last accepted value: "abc", "99.9" and 1 January of year 1 as "00010101",
  // which replaced the leap day set before it.
  EXPECT_EQ(reader.raw_record(), " abc99.900010101");
}

// --- The reader's checks -----------------------------------------------------------------------

TEST(DbfReader, RejectsDamagedFiles) {
  test::TempDir dir;
  WriteAllTypes(dir / "G.DBF", dir / "G.FPT");
  const std::string good = test::ReadFile(dir / "G.DBF");
  // The offsets are computed apart from the writer, from the widths in AllTypes: a header of 225
  // bytes, and the first record's memo reference at 253.
  const size_t header_length = 32 + 6 * 32 + 1;
  const size_t first_memo_ref = header_length + 1 + 5 + 7 + 6 + 8 + 1;
  // A case either cuts the file or overwrites bytes in place, which leaves the size unchanged.
  // Cutting at 20 ends inside the 32-byte header, and ten bytes past the header ends inside the
  // first 38-byte record.
  struct Case {
    const char* id;
    size_t offset;  // where `bytes` replace the good file's; npos cuts the file at `cut`
    std::string bytes;
    size_t cut;
  } cases[] = {
      {"too short", std::string::npos, "", 20},
      {"cut in the records", std::string::npos, "", header_length + 10},
      {"unknown version", 0, "\x04", 0},
      {"no memo version with memo fields", 0, "\x03", 0},
      {"no terminator", header_length - 1, " ", 0},
      {"record length wrong", kRecordLengthOffset, std::string("\x30\x00", 2), 0},
      {"unknown field type", kHeaderSize + kFieldTypeOffset, "X", 0},
      {"memo block past the file", first_memo_ref, "     99999", 0},
      {"memo reference not a number", first_memo_ref, "      8x8", 0},
  };
  const std::string memo = test::ReadFile(dir / "G.FPT");
  for (const Case& c : cases) {
    // The case's index gives it a file of its own, B0.DBF, B1.DBF and so on, and the failure must
    // name that very path.
    const std::string path = dir / (std::string("B") + std::to_string(&c - cases) + ".DBF");
    const std::string failure = test::ReadDamaged(path, good, {c.offset, c.bytes, c.cut}, memo);
    EXPECT_NE(failure.find(path), std::string::npos) << c.id << ": " << failure;
  }
}

// Only a dot after the last separator, of either kind, starts an extension: "dir.x/ABCDE" gets one
// added, while "R.TAR.DBF" has just its last one replaced. The new extension is upper case
// whatever the old one was.
TEST(DbfFormat, MemoPathForTable) {
  struct Case {
    const char* table;
    const char* memo;
  } cases[] = {
      {"RESULT.DBF", "RESULT.FPT"},
      {"ABCDE", "ABCDE.FPT"},
      {"dir.x\\ABCDE", "dir.x\\ABCDE.FPT"},
      {"dir.x/ABCDE", "dir.x/ABCDE.FPT"},
      {"a\\b.c\\R.dbf", "a\\b.c\\R.FPT"},
      {"R.TAR.DBF", "R.TAR.FPT"},
      {"r.dbf", "r.FPT"},
      {"R.", "R.FPT"},
      {".DBF", ".FPT"},
      {"d\\.DBF", "d\\.FPT"},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoPathForTable(c.table), c.memo) << c.table;
}

}  // namespace
}  // namespace qbx::xbase
