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

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_FUNCTIONS_H_
