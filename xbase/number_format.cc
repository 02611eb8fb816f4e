// Numbers into the characters of DBF number fields, formatted by hand: integers digit by digit in
// 32-bit arithmetic, doubles from their exact binary value with 128-bit arithmetic made of 64-bit
// halves, so the output is the same on every platform (32-bit ones too) and no C library
// formatting runs per value.
#include "xbase/number_format.h"

#include <cmath>
#include <cstring>

#include "xbase/dbf_format.h"

namespace qbx::xbase {
namespace {

// The most digits a scaled number can have before it is known not to fit a field (a u128 holds 39).
constexpr size_t kMaxDigits = 40;

constexpr uint64_t kPowersOf10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};
constexpr size_t kMaxDecimals = sizeof kPowersOf10 / sizeof kPowersOf10[0] - 1;

// An unsigned 128-bit number from two halves: __int128 is missing on 32-bit targets.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
};

void Multiply64(uint64_t a, uint64_t b, uint64_t* hi, uint64_t* lo) {
  const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
  const uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
  const uint64_t p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
  const uint64_t mid = (p0 >> 32) + (p1 & 0xFFFFFFFFu) + (p2 & 0xFFFFFFFFu);
  *lo = (mid << 32) | (p0 & 0xFFFFFFFFu);
  *hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
}

// a * b, with four 32-bit multiplications.
U128 MultiplyWide(uint64_t a, uint64_t b) {
  U128 product;
  Multiply64(a, b, &product.hi, &product.lo);
  return product;
}

// a * b for b < 2^32, with two.
U128 MultiplySmall(uint64_t a, uint32_t b) {
  const uint64_t low = uint64_t{static_cast<uint32_t>(a)} * b;
  const uint64_t high = uint64_t{static_cast<uint32_t>(a >> 32)} * b + (low >> 32);
  return U128{high >> 32, (high << 32) | static_cast<uint32_t>(low)};
}

// x * m; false when the product needs more than 128 bits.
bool MultiplyU128(U128* x, uint64_t m) {
  uint64_t lo_hi, lo_lo, hi_hi, hi_lo;
  Multiply64(x->lo, m, &lo_hi, &lo_lo);
  Multiply64(x->hi, m, &hi_hi, &hi_lo);
  const uint64_t hi = hi_lo + lo_hi;
  if (hi_hi != 0 || hi < hi_lo) return false;
  x->hi = hi;
  x->lo = lo_lo;
  return true;
}

// Bit `n` (0-127) of x.
bool BitOf(const U128& x, unsigned n) { return n < 64 ? (x.lo >> n) & 1 : (x.hi >> (n - 64)) & 1; }

// x >> n for n in 0-127.
U128 ShiftRight(const U128& x, unsigned n) {
  if (n == 0) return x;
  if (n >= 64) return U128{0, x.hi >> (n - 64)};
  return U128{x.hi >> n, (x.lo >> n) | (x.hi << (64 - n))};
}

// "00" to "99": the digits of a number below 10^9 are written two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digit loops below use 32-bit arithmetic only. On a 32-bit target (the DLL) a 64-bit division
// is a call into the compiler's runtime or a long chain of multiplications for every digit.

// Writes the decimal digits of v so that they end just before `end`; returns the first digit.
char* DigitsBefore32(char* end, uint32_t v) {
  while (v >= 100) {
    const uint32_t pair = v % 100;
    v /= 100;
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * pair], 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * v], 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// Writes v < 10^9 as exactly nine digits, leading zeros included, ending just before `end`.
void NineDigitsBefore(char* end, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t pair = v % 100;
    v /= 100;
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * pair], 2);
  }
  *--end = static_cast<char>('0' + v);
}

// v / 10^9, rounded down, with multiplications only: 10^9 = 2^9 * 1953125, and (v >> 9) / 1953125
// is the high part of (v >> 9) * M shifted right by 11, for M = ceil(2^75 / 1953125). That is exact
// for every dividend below 2^55 because M * 1953125 - 2^75 = 399807 is at most 2^(75 - 55)
// (Granlund and Montgomery, "Division by invariant integers using multiplication", 1994).
uint64_t DivideByBillion(uint64_t v) {
  uint64_t hi, lo;
  Multiply64(v >> 9, 0x44B82FA09B5A53ull, &hi, &lo);
  return hi >> 11;
}

char* DigitsBefore(char* end, uint64_t v) {
  while (v > 0xFFFFFFFFu) {  // at most twice: 2^64 < 10^20
    const uint64_t quotient = DivideByBillion(v);
    // The remainder is below 10^9 < 2^32, so the low 32 bits of the difference are all of it.
    const uint32_t rem = static_cast<uint32_t>(v) - static_cast<uint32_t>(quotient) * 1000000000u;
    NineDigitsBefore(end, rem);
    end -= 9;
    v = quotient;
  }
  return DigitsBefore32(end, static_cast<uint32_t>(v));
}

char* DigitsBefore(char* end, U128 v) {
  if (v.hi == 0) return DigitsBefore(end, v.lo);
  // Split off the low 19 digits with one long division by 10^19 over 32-bit pieces.
  const uint64_t divisor = kPowersOf10[19];
  uint64_t high_quotient = v.hi / divisor;
  uint64_t rem = v.hi % divisor;
  // rem < divisor < 2^64; finish the division of (rem * 2^64 + lo) bit by bit: cheap enough for the
  // rare numbers of 20 digits and more.
  uint64_t low_quotient = 0;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (rem >> 63) != 0;
    rem = (rem << 1) | ((v.lo >> bit) & 1);
    low_quotient <<= 1;
    if (carry || rem >= divisor) {
      rem -= divisor;
      low_quotient |= 1;
    }
  }
  char* p = DigitsBefore(end, rem);
  while (p > end - 19) *--p = '0';
  return DigitsBefore(p, U128{high_quotient, low_quotient});
}

// Lays out a number whose digits [first, end) are its value times 10^decimals: sign, integer
// digits (at least one), point and decimals, right-aligned in `length` bytes at `out`.
bool PlaceNumber(bool negative, char* first, char* end, size_t decimals, size_t length, char* out) {
  while (static_cast<size_t>(end - first) < decimals + 1) *--first = '0';
  bool zero = true;
  for (const char* p = first; p != end; ++p) zero &= *p == '0';
  const size_t digits = static_cast<size_t>(end - first);
  const size_t width = digits + (decimals > 0 ? 1 : 0) + (negative && !zero ? 1 : 0);
  if (width > length) return false;
  char* p = out + (length - width);
  std::memset(out, kBlank, length - width);
  if (negative && !zero) *p++ = kMinusSign;
  const size_t integer_digits = digits - decimals;
  std::memcpy(p, first, integer_digits);
  p += integer_digits;
  if (decimals > 0) {
    *p++ = kDecimalPoint;
    std::memcpy(p, first + integer_digits, decimals);
  }
  return true;
}

}  // namespace

bool FormatIntegerField(int64_t value, size_t length, size_t decimals, char* out) {
  char digits[kMaxDigits + kMaxNumericLength];
  char* end = digits + sizeof digits;
  if (decimals > kMaxNumericLength) return false;
  std::memset(end - decimals, '0', decimals);
  end -= decimals;
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : value;
  char* first = DigitsBefore(end, magnitude);
  return PlaceNumber(negative, first, end + decimals, decimals, length, out);
}

bool FormatRealField(double value, size_t length, size_t decimals, char* out) {
  if (!std::isfinite(value) || decimals > kMaxDecimals) return false;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  int exponent;  // value = mantissa * 2^exponent
  if (biased_exponent == 0) {
    exponent = -1074;
  } else {
    mantissa |= uint64_t{1} << 52;
    exponent = biased_exponent - 1075;
  }
  // scaled = round(|value| * 10^decimals), half away from zero.
  U128 scaled;
  if (mantissa == 0) {
    scaled = U128{};
  } else if (exponent >= 0) {
    // At least 2^52 * 2^exponent: from 2^67 on no field of 20 places can hold it.
    if (exponent > 14) return false;
    scaled = U128{exponent == 0 ? 0 : mantissa >> (64 - exponent), mantissa << exponent};
    if (!MultiplyU128(&scaled, kPowersOf10[decimals])) return false;
  } else {
    const unsigned shift = static_cast<unsigned>(-exponent);
    // < 2^53 * 10^19 < 2^117: never overflows.
    const U128 product = decimals <= 9
                             ? MultiplySmall(mantissa, static_cast<uint32_t>(kPowersOf10[decimals]))
                             : MultiplyWide(mantissa, kPowersOf10[decimals]);
    if (shift > 117) {
      scaled = U128{};  // less than half a unit of the last place
    } else {
      scaled = ShiftRight(product, shift);
      if (BitOf(product, shift - 1)) {
        if (++scaled.lo == 0) ++scaled.hi;
      }
    }
  }
  char digits[kMaxDigits];
  char* end = digits + sizeof digits;
  char* first = DigitsBefore(end, scaled);
  return PlaceNumber(negative, first, end, decimals, length, out);
}

}  // namespace qbx::xbase
