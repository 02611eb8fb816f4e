// Numbers into the characters of DBF number fields (N and F): right-aligned, blank-padded, a
// minus sign and a decimal point where they belong, exactly as many decimals as the field has.
#ifndef QBX_XBASE_NUMBER_FORMAT_H_
#define QBX_XBASE_NUMBER_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace qbx::xbase {

// Both write nothing unless the whole number fits: on false the `length` bytes at `out` are
// unchanged, so a field that refuses a value keeps what it held.

// Writes `value` right-aligned, blank-padded, into the `length` bytes at `out`, with `decimals`
// zero digits after the point (no point when 0). False when it does not fit.
bool FormatIntegerField(int64_t value, size_t length, size_t decimals, char* out);
// As FormatIntegerField for a double: its exact binary value rounded to `decimals` places, half
// away from zero. This is what "%.*f" prints, except that an exact tie (0.125 to two places) goes
// away from zero rather than to even, and a negative value that rounds to zero has no sign. False
// for NaN and infinities, and when it does not fit.
bool FormatRealField(double value, size_t length, size_t decimals, char* out);

}  // namespace qbx::xbase

#endif  // QBX_XBASE_NUMBER_FORMAT_H_
