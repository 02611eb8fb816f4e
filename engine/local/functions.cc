// Functions of the host dialect: LEFT, RIGHT, CHAR_LENGTH, CONCAT, MOD, CURDATE, CURTIME, NOW,
// YEAR, MONTH, DAYOFMONTH, and SUBSTRING/SUBSTR/LENGTH counting bytes; and the test of a number
// against a declared NUMERIC, DECIMAL or MONEY column that the columns' checks call. The rest of
// the dialect's functions (IIF, IFNULL, COALESCE, UPPER, LOWER, TRIM, ROUND, ABS, FLOOR, CEILING,
// CAST) are SQLite's own.
#include "engine/local/functions.h"

#include <sqlite3.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/sql/schema.h"

namespace qbx::engine {
namespace {

const char* TextArg(sqlite3_value* v, int* size) {
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  *size = sqlite3_value_bytes(v);
  return text;
}

bool AnyNull(int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
  }
  return false;
}

void ResultBytes(sqlite3_context* ctx, sqlite3_value* source, const char* data, int size) {
  if (sqlite3_value_type(source) == SQLITE_BLOB) {
    sqlite3_result_blob(ctx, data, size, SQLITE_TRANSIENT);
  } else {
    sqlite3_result_text(ctx, data, size, SQLITE_TRANSIENT);
  }
}

void Left(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int size;
  const char* text = TextArg(argv[0], &size);
  const sqlite3_int64 n = sqlite3_value_int64(argv[1]);
  ResultBytes(ctx, argv[0], text, n <= 0 ? 0 : n >= size ? size : static_cast<int>(n));
}

void Right(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int size;
  const char* text = TextArg(argv[0], &size);
  const sqlite3_int64 n = sqlite3_value_int64(argv[1]);
  const int keep = n <= 0 ? 0 : n >= size ? size : static_cast<int>(n);
  ResultBytes(ctx, argv[0], text + size - keep, keep);
}

// SUBSTRING(s, start [, length]) with 1-based byte positions, following SQLite's rules for
// starts below 1 and negative starts (counted from the end).
void Substring(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int size;
  const char* text = TextArg(argv[0], &size);
  sqlite3_int64 start = sqlite3_value_int64(argv[1]);
  sqlite3_int64 length = argc == 3 ? sqlite3_value_int64(argv[2]) : size;
  if (start < 0) {
    start += size;
    if (start < 0) {
      length += start;
      start = 0;
    }
  } else if (start > 0) {
    --start;
  } else if (length > 0) {
    --length;
  }
  if (length < 0) {
    start += length;
    length = -length;
    if (start < 0) {
      length += start;
      start = 0;
    }
  }
  if (start > size) start = size;
  if (start + length > size) length = size - start;
  if (length < 0) length = 0;
  ResultBytes(ctx, argv[0], text + start, static_cast<int>(length));
}

void ByteLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      return sqlite3_result_null(ctx);
    case SQLITE_BLOB:
      return sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    default: {
      int size;
      TextArg(argv[0], &size);
      return sqlite3_result_int(ctx, size);
    }
  }
}

// CONCAT(a, b, ...): NULL arguments count as empty texts.
void Concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string joined;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    int size;
    const char* text = TextArg(argv[i], &size);
    joined.append(text, static_cast<size_t>(size));
  }
  sqlite3_result_text(ctx, joined.data(), static_cast<int>(joined.size()), SQLITE_TRANSIENT);
}

// MOD(a, b): the remainder with the sign of a, an integer for integers; NULL for a zero divisor.
void Mod(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  sqlite3_value* a = sqlite3_value_numeric_type(argv[0]) == SQLITE_INTEGER ? argv[0] : nullptr;
  sqlite3_value* b = sqlite3_value_numeric_type(argv[1]) == SQLITE_INTEGER ? argv[1] : nullptr;
  if (a != nullptr && b != nullptr) {
    const sqlite3_int64 x = sqlite3_value_int64(a);
    const sqlite3_int64 y = sqlite3_value_int64(b);
    if (y == 0) return sqlite3_result_null(ctx);
    return sqlite3_result_int64(ctx, y == -1 ? 0 : x % y);
  }
  const double y = sqlite3_value_double(argv[1]);
  if (y == 0) return sqlite3_result_null(ctx);
  sqlite3_result_double(ctx, std::fmod(sqlite3_value_double(argv[0]), y));
}

// The most significant digits a number with a fraction keeps exactly: a double holds every decimal
// of 15 digits apart and gives it back.
constexpr int kExactDigits = 15;

}  // namespace

bool RealFitsDecimal(double v, int precision, int scale) {
  if (!std::isfinite(v) || std::fabs(v) >= 1e17 || scale < 0 || scale > 30) return false;
  // Below 2^48 units of the last decimal place, in arithmetic on doubles: the decimal at `scale`
  // decimals is v * 10^scale rounded to a whole number, unless that product lies within its last
  // bit of half a unit, where both neighbours are half a unit away from v, far more than the
  // bits allowed below, and neither fits; its double is that whole number divided by 10^scale
  // (two exact operands, one correctly rounded quotient), as strtod reads the decimal. So the
  // answer is the one the text below gives, without formatting and reading back.
  constexpr double kPowersOf10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr double kFastLimit = 281474976710656.0;  // 2^48
  if (scale <= 15) {
    const double units = std::nearbyint(std::fabs(v) * kPowersOf10[scale]);
    if (units < kFastLimit) {
      int digits = 0;  // of the whole number of units
      while (digits < 16 && units >= kPowersOf10[digits]) ++digits;
      int trailing_zeros = 0;  // among the decimals
      for (double rest = units; trailing_zeros < scale && rest != 0; ++trailing_zeros) {
        const double tenth = rest / 10;
        if (tenth != std::floor(tenth)) break;
        rest = tenth;
      }
      const int integer_digits = digits > scale ? digits - scale : 0;
      const int significant = units == 0 ? 0 : digits - trailing_zeros;
      if (significant > kExactDigits || integer_digits > precision - scale) return false;
      const double decimal = std::copysign(units / kPowersOf10[scale], v);
      return std::fabs(v - decimal) <= 4 * DBL_EPSILON * std::fabs(decimal);
    }
  }
  // std::to_chars writes what printf's "%.*f" does, correctly rounded, without the lock and the
  // allocation the C library of the Windows build takes for every call.
  char text[64];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, scale);
  if (written.ec != std::errc()) return false;
  // The digits of the decimal: before the point (no leading zeros), then after it (no trailing
  // zeros). Every look stays inside the text: with no decimals there is no point, and the byte
  // after the text is whatever the buffer held.
  const char* const text_end = written.ptr;
  const char* p = text + (text[0] == '-' ? 1 : 0);
  while (p < text_end && *p == '0') ++p;
  int integer_digits = 0;
  while (p < text_end && *p >= '0' && *p <= '9') ++p, ++integer_digits;
  const char* fraction = p < text_end && *p == '.' ? p + 1 : text_end;
  const char* fraction_end = written.ptr;
  while (fraction_end > fraction && fraction_end[-1] == '0') --fraction_end;
  int significant = integer_digits + static_cast<int>(fraction_end - fraction);
  if (integer_digits == 0) {
    while (fraction < fraction_end && *fraction == '0') ++fraction;
    significant = static_cast<int>(fraction_end - fraction);
  }
  if (significant > kExactDigits || integer_digits > precision - scale) return false;
  // The nearest double to the decimal, as strtod reads it, without the lock and the allocations
  // of the Windows build's strtod.
  double decimal = 0;
  if (std::from_chars(text, written.ptr, decimal).ec != std::errc()) return false;
  return std::fabs(v - decimal) <= 4 * DBL_EPSILON * std::fabs(decimal);
}

namespace {

// qbx_decimal_fits(value, precision, scale): 1 when `value` is a number that a column of that
// precision and scale holds exactly, else 0. An integer (held as a 64-bit integer) fits when it
// has at most precision - scale digits. A real fits when its decimal at `scale` decimals has at
// most kExactDigits significant digits and precision - scale before the point, and the real is
// that decimal, give or take the last bits that arithmetic on doubles leaves (12.5 * 1.1). So a
// value is never stored cut or rounded: one the column would give back changed is refused.
void DecimalFits(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int precision = sqlite3_value_int(argv[1]);
  const int scale = sqlite3_value_int(argv[2]);
  bool fits = false;
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 v = sqlite3_value_int64(argv[0]);
      if (precision - scale > 18) {
        fits = true;
      } else {
        sqlite3_int64 bound = 1;
        for (int i = 0; i < precision - scale; ++i) bound *= 10;
        fits = v < bound && v > -bound;
      }
      break;
    }
    case SQLITE_FLOAT:
      fits = RealFitsDecimal(sqlite3_value_double(argv[0]), precision, scale);
      break;
    default:
      break;
  }
  sqlite3_result_int(ctx, fits ? 1 : 0);
}

// The local time on the clock of the connection's Env (its functions' user data).
enum class ClockPart { kDate, kTime, kBoth };

void Clock(sqlite3_context* ctx, ClockPart part) {
  const os::LocalTime t = static_cast<os::Env*>(sqlite3_user_data(ctx))->LocalNow();
  char text[32];
  int n = 0;
  if (part != ClockPart::kTime) {
    n += std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  }
  if (part == ClockPart::kBoth) text[n++] = ' ';
  if (part != ClockPart::kDate) {
    n += std::snprintf(text + n, sizeof text - n, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  }
  sqlite3_result_text(ctx, text, n, SQLITE_TRANSIENT);
}

void CurDate(sqlite3_context* ctx, int, sqlite3_value**) { Clock(ctx, ClockPart::kDate); }
void CurTime(sqlite3_context* ctx, int, sqlite3_value**) { Clock(ctx, ClockPart::kTime); }
void Now(sqlite3_context* ctx, int, sqlite3_value**) { Clock(ctx, ClockPart::kBoth); }

// YEAR, MONTH, DAYOFMONTH of a 'YYYY-MM-DD...' text; NULL for anything else.
void DatePart(sqlite3_context* ctx, sqlite3_value* v, int offset, int digits) {
  int size;
  const char* text = sqlite3_value_type(v) == SQLITE_NULL ? nullptr : TextArg(v, &size);
  if (text == nullptr || size < 10 || text[4] != '-' || text[7] != '-')
    return sqlite3_result_null(ctx);
  int value = 0;
  for (int i = offset; i < offset + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return sqlite3_result_null(ctx);
    value = value * 10 + (text[i] - '0');
  }
  sqlite3_result_int(ctx, value);
}

void Year(sqlite3_context* ctx, int, sqlite3_value** argv) { DatePart(ctx, argv[0], 0, 4); }
void Month(sqlite3_context* ctx, int, sqlite3_value** argv) { DatePart(ctx, argv[0], 5, 2); }
void DayOfMonth(sqlite3_context* ctx, int, sqlite3_value** argv) { DatePart(ctx, argv[0], 8, 2); }

struct Function {
  const char* name;
  int args;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  bool deterministic;
};

constexpr Function kFunctions[] = {
    {"qbx_left", 2, Left, true},
    {"qbx_right", 2, Right, true},
    {"substring", 2, Substring, true},
    {"substring", 3, Substring, true},
    {"substr", 2, Substring, true},
    {"substr", 3, Substring, true},
    {"length", 1, ByteLength, true},
    {"char_length", 1, ByteLength, true},
    {"concat", -1, Concat, true},
    {"curdate", 0, CurDate, false},
    {"curtime", 0, CurTime, false},
    {"now", 0, Now, false},
    {"year", 1, Year, true},
    {"month", 1, Month, true},
    {"dayofmonth", 1, DayOfMonth, true},
    {"mod", 2, Mod, true},
    {kDecimalFitsFunction, 3, DecimalFits, true},
};

}  // namespace

int RegisterFunctions(sqlite3* db, os::Env* env) {
  for (const Function& f : kFunctions) {
    const int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS : 0);
    const int rc =
        sqlite3_create_function_v2(db, f.name, f.args, flags, env, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace qbx::engine
