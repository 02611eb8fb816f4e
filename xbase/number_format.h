// Numbers into the characters of DBF number fields (N and F): right-aligned, blank-padded, a
// minus sign and a decimal point where they belong, exactly as many decimals as the field has.
#ifndef QBX_XBASE_NUMBER_FORMAT_H_
#define QBX_XBASE_NUMBER_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace qbx::xbase {

// Writes `value` with `decimals` zero decimals into the `length` bytes at `out`; false (nothing
// promised of `out`) when it does not fit.
bool FormatIntegerField(int64_t value, size_t length, size_t decimals, char* out);
// As FormatIntegerField for a double: its exact binary value rounded to `decimals` places, half
// away from zero; false when it is not finite or does not fit.
bool FormatRealField(double value, size_t length, size_t decimals, char* out);

}  // namespace qbx::xbase

#endif  // QBX_XBASE_NUMBER_FORMAT_H_
