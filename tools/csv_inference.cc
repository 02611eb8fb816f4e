// Column type inference for CSV imports.
#include "tools/csv_inference.h"

#include <algorithm>

#include "os/ascii.h"

namespace qbx::tools {
namespace {

constexpr size_t kMaxCharLength = 254;  // longer texts become MEMO, as a C field holds 254
// Both caps are tested against the column, not one value: the widest whole part plus the longest
// fraction must fit the precision, even when they come from different rows.
constexpr int kMaxPrecision = 30;
constexpr int kMaxScale = 18;
// A fraction is held exactly up to this many significant digits, a whole number up to 18 digits.
constexpr int kMaxFractionDigits = 15;
constexpr int kMaxIntegerDigits = 18;
// The limits are kept as digit strings, so a value of any length can be compared without first
// being converted and overflowing. The negative side reaches one further than the positive.
constexpr char kInt32Max[] = "2147483647";
constexpr char kInt32MinMagnitude[] = "2147483648";
constexpr char kInt64Max[] = "9223372036854775807";
constexpr char kInt64MinMagnitude[] = "9223372036854775808";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  // An empty string is refused here, which is what rejects "5." as a decimal and "1e" as a number.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Digits without a leading zero (a lone 0 is fine).
bool IsPlainDigits(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Whether the magnitude `digits` (plain, no sign) stays at or below `limit` (same form).
bool AtMost(std::string_view digits, const char* limit) {
  const std::string_view l(limit);
  // With no leading zeros, fewer digits means a smaller number, and at equal length text order is
  // numeric order: "999999999" passes against "2147483647" by length, "2147483648" fails on its
  // last digit.
  return digits.size() < l.size() || (digits.size() == l.size() && digits <= l);
}

// REQUIRES: digits only, and few of them, as nothing guards against overflow; the callers check
// with AllDigits first and pass at most four.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool IsIsoDate(std::string_view t) {
  // The length test comes first, as the indexing and the substr calls below rely on it.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  if (!AllDigits(t.substr(0, 4)) || !AllDigits(t.substr(5, 2)) || !AllDigits(t.substr(8, 2))) {
    return false;
  }
  const int year = Number(t.substr(0, 4)), month = Number(t.substr(5, 2)),
            day = Number(t.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be known to lie in 1..12 before it indexes kDays.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // 2024-02-29 passes (28 + 1), 1900-02-29 does not, since 1900 divides by 100 but not by 400.
  return day <= kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool IsIsoTimestamp(std::string_view t) {
  if (t.size() != 19 || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  if (!IsIsoDate(t.substr(0, 10))) return false;
  const std::string_view hh = t.substr(11, 2), mm = t.substr(14, 2), ss = t.substr(17, 2);
  return AllDigits(hh) && AllDigits(mm) && AllDigits(ss) && Number(hh) < 24 && Number(mm) < 60 &&
         Number(ss) < 60;
}

// Narrows the set of types that still fit every value seen. A flag that has fallen is never raised
// again, so the order of the values does not change the result. Empty values leave no trace.
void ColumnInference::Add(std::string_view value) {
  if (value.empty()) return;
  any_ = true;
  // Kept for every value, even while a narrower type still fits, because a later value may turn
  // the whole column into text.
  longest_ = std::max(longest_, value.size());
  if (logical_) {
    logical_ = os::EqualNoCase(value, "true") || os::EqualNoCase(value, "false") ||
               os::EqualNoCase(value, "t") || os::EqualNoCase(value, "f");
  }
  const bool negative = value[0] == '-';
  const std::string_view unsigned_part = negative ? value.substr(1) : value;
  const size_t point = unsigned_part.find('.');
  const std::string_view whole = unsigned_part.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : unsigned_part.substr(point + 1);
  // "007" is no integer, so such a column stays text and keeps its zeros.
  const bool is_integer = point == std::string_view::npos && IsPlainDigits(whole);
  if (integer_) {
    integer_ = is_integer && whole.size() <= kMaxIntegerDigits &&
               AtMost(whole, negative ? kInt64MinMagnitude : kInt64Max);
    // 2147483648 makes the column BIGINT, while -2147483648 still fits INTEGER.
    if (integer_ && !AtMost(whole, negative ? kInt32MinMagnitude : kInt32Max)) {
      fits_32_bits_ = false;
    }
  }
  if (decimal_) {
    const bool is_decimal = is_integer || (point != std::string_view::npos && AllDigits(fraction) &&
                                           (whole.empty() || IsPlainDigits(whole)));
    // A lone 0 before the point takes no digit of precision: "0.25" counts as 0 whole digits and
    // scale 2.
    const int whole_digits = whole == "0" ? 0 : static_cast<int>(whole.size());
    int significant = whole_digits + static_cast<int>(fraction.size());
    if (whole_digits == 0) {  // leading zeros of the fraction are not significant
      size_t zeros = 0;
      while (zeros < fraction.size() && fraction[zeros] == '0') ++zeros;
      // "0.0012" has 4 fraction digits less 2 zeros, so 2 significant ones; its scale is still 4.
      significant -= static_cast<int>(zeros);
    }
    decimal_ =
        is_decimal && significant <= (fraction.empty() ? kMaxIntegerDigits : kMaxFractionDigits);
    integer_digits_ = std::max(integer_digits_, whole_digits);
    scale_ = std::max(scale_, static_cast<int>(fraction.size()));
    if (integer_digits_ + scale_ > kMaxPrecision || scale_ > kMaxScale) decimal_ = false;
  }
  if (number_) {
    // A decimal as above with an optional exponent: what SQL reads as a number, with no leading
    // '+' and no leading zeros (which a text like a postal code has).
    const size_t e = unsigned_part.find_first_of("eE");
    const std::string_view mantissa = unsigned_part.substr(0, e);
    const size_t dot = mantissa.find('.');
    const std::string_view m_whole = mantissa.substr(0, dot);
    const std::string_view m_fraction =
        dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    bool ok = (m_whole.empty() || IsPlainDigits(m_whole)) &&
              (m_fraction.empty() || AllDigits(m_fraction)) &&
              (!m_whole.empty() || !m_fraction.empty());
    if (ok && e != std::string_view::npos) {
      std::string_view exponent = unsigned_part.substr(e + 1);
      if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
        exponent.remove_prefix(1);
      }
      ok = AllDigits(exponent);
      // Remembered apart from number_, since only a column with an exponent somewhere becomes
      // DOUBLE.
      exponent_ = true;
    }
    number_ = ok;
  }
  // A column mixing dates and timestamps loses both flags, as the two forms differ in length, and
  // ends as text.
  if (date_) date_ = IsIsoDate(value);
  if (timestamp_) timestamp_ = IsIsoTimestamp(value);
}

void ColumnInference::Merge(const ColumnInference& other) {
  // Each flag holds for every value, or for one; the widths are the most of any value. A flag's
  // widths count only while it holds, as in Add.
  logical_ = logical_ && other.logical_;
  integer_ = integer_ && other.integer_;
  fits_32_bits_ = fits_32_bits_ && other.fits_32_bits_;
  decimal_ = decimal_ && other.decimal_;
  number_ = number_ && other.number_;
  exponent_ = exponent_ || other.exponent_;
  date_ = date_ && other.date_;
  timestamp_ = timestamp_ && other.timestamp_;
  any_ = any_ || other.any_;
  integer_digits_ = std::max(integer_digits_, other.integer_digits_);
  scale_ = std::max(scale_, other.scale_);
  longest_ = std::max(longest_, other.longest_);
  // Two halves can each fit and fail together: 16 whole digits in one and a scale of 15 in the
  // other need 31 digits, over the 30 allowed.
  if (integer_digits_ + scale_ > kMaxPrecision || scale_ > kMaxScale) decimal_ = false;
}

// The tests run from narrow to wide, and the order matters: values that pass as integers pass as
// decimals too, so the integer test must come first.
ColumnType ColumnInference::Result() const {
  ColumnType type;
  if (!any_) {
    // With no value seen the flags prove nothing, so the column gets the shortest text type.
    type.kind = ColumnType::kChar;
    type.length = 1;
  } else if (logical_) {
    type.kind = ColumnType::kLogical;
  } else if (integer_) {
    type.kind = fits_32_bits_ ? ColumnType::kInteger : ColumnType::kBigint;
  } else if (decimal_) {
    // "0.25" and "12.5" give 2 whole digits and scale 2, so NUMERIC(4,2).
    type.kind = ColumnType::kNumeric;
    type.length = std::max(1, integer_digits_ + scale_);
    type.scale = scale_;
  } else if (number_ && exponent_) {
    // Without an exponent, numbers too long for NUMERIC fall through to text, which keeps all
    // their digits.
    type.kind = ColumnType::kDouble;
  } else if (date_) {
    type.kind = ColumnType::kDate;
  } else if (timestamp_) {
    type.kind = ColumnType::kTimestamp;
  } else if (longest_ > kMaxCharLength) {
    type.kind = ColumnType::kMemo;
  } else {
    type.kind = ColumnType::kChar;
    type.length = static_cast<int>(longest_);
  }
  return type;
}

}  // namespace qbx::tools
