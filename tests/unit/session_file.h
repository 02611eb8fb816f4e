// The private main file an open session keeps in its data directory, for the tests that list it.
#ifndef QBX_TESTS_UNIT_SESSION_FILE_H_
#define QBX_TESTS_UNIT_SESSION_FILE_H_

#include <string>

#include "engine/local/local_session.h"
#include "os/os.h"

namespace qbx::test {

inline bool IsSessionFile(const std::string& name) {
  return os::IsTemporaryNameFor(name, engine::kMainFileTarget);
}

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_SESSION_FILE_H_
