// The one failure family of the whole system. Components and the engine raise only exceptions of
// this class (or classes derived from it); each carries a readable message that the exports pass on
// to the host unchanged.
#ifndef QBX_OS_EXCEPTION_H_
#define QBX_OS_EXCEPTION_H_

#include <stdexcept>
#include <string>

namespace qbx {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qbx

#endif  // QBX_OS_EXCEPTION_H_
