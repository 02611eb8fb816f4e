// The column types an import gives the columns of a CSV file when none are declared: each column's
// values are read once, and the narrowest type that holds every one of them exactly is taken.
#ifndef QBX_TOOLS_CSV_INFERENCE_H_
#define QBX_TOOLS_CSV_INFERENCE_H_

#include <cstddef>
#include <string_view>

#include "tools/column_type.h"

namespace qbx::tools {

class ColumnInference {
 public:
  // Takes one value of the column; an empty one is a missing value and decides nothing.
  void Add(std::string_view value);
  // Takes the values `other` took, as if Add had taken them after this one's.
  void Merge(const ColumnInference& other);

  // In this order: LOGICAL (true, false, t, f in any case); INTEGER, or BIGINT past 32 bits;
  // NUMERIC(p,s) for decimals (at most 15 significant digits when there is a fraction, 18 when
  // not, p up to 30 and s up to 18); DOUBLE for numbers when one has an exponent (a number with
  // more digits than that and no exponent stays a text, kept exactly); DATE (YYYY-MM-DD);
  // TIMESTAMP (YYYY-MM-DD HH:MM:SS); CHAR(n) of the longest value, at least 1; MEMO past 254.
  ColumnType Result() const;

 private:
  bool logical_ = true;
  bool integer_ = true;
  bool fits_32_bits_ = true;
  bool decimal_ = true;
  bool number_ = true;
  bool exponent_ = false;  // a value has an exponent
  bool date_ = true;
  bool timestamp_ = true;
  bool any_ = false;
  int integer_digits_ = 0;  // the most digits before the point
  int scale_ = 0;           // the most digits after it
  size_t longest_ = 0;      // bytes
};

// True for YYYY-MM-DD naming a day that exists, year 0001 to 9999.
bool IsIsoDate(std::string_view text);
// True for YYYY-MM-DD HH:MM:SS with such a day and a time of day.
bool IsIsoTimestamp(std::string_view text);

}  // namespace qbx::tools

#endif  // QBX_TOOLS_CSV_INFERENCE_H_
