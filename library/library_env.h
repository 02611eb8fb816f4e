// The ground the exports stand on: the Env every session they open is given, and through which
// they move and remove result files. It is Env::Default() unless a test hands the library another
// (a ground that fails or ends the process at a chosen file operation); hosts never do.
#ifndef QBX_LIBRARY_LIBRARY_ENV_H_
#define QBX_LIBRARY_LIBRARY_ENV_H_

#include "os/env.h"

namespace qbx {

os::Env* LibraryEnv();

// For tests only. Takes effect at the next InitDB; null gives back Env::Default().
// REQUIRES: `env` outlives its use, up to the CloseDB after the InitDB that took it.
void SetLibraryEnvForTesting(os::Env* env);

}  // namespace qbx

#endif  // QBX_LIBRARY_LIBRARY_ENV_H_
