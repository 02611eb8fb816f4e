// The scalar functions of the host dialect that SQLite lacks, and byte-wise versions of the text
// functions (texts are 8-bit bytes in the host's code page, not UTF-8).
#ifndef QBX_ENGINE_LOCAL_FUNCTIONS_H_
#define QBX_ENGINE_LOCAL_FUNCTIONS_H_

#include "os/env.h"

struct sqlite3;

namespace qbx::engine {

// Registers the functions on `db`, among them the test the checks of NUMERIC, DECIMAL and MONEY
// columns call (kDecimalFitsFunction), and the clock functions (CURDATE, CURTIME, NOW) reading the
// local time of `env`, which must outlive `db`; returns an SQLite result code.
int RegisterFunctions(sqlite3* db, os::Env* env);

// The test of a real against a column of `precision` digits, `scale` of them decimals: true when
// its decimal at `scale` decimals has at most 15 significant digits and precision - scale before
// the point, and the real is that decimal, give or take the last bits that arithmetic on doubles
// leaves (12.5 * 1.1).
bool RealFitsDecimal(double v, int precision, int scale);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_FUNCTIONS_H_
