// The server's log: one line per event on standard error, with the time, written whole even when
// several connections log at once. Callers never pass a key, and statements only as Prefix().
#ifndef QBX_SERVER_LOG_H_
#define QBX_SERVER_LOG_H_

#include <mutex>
#include <string>

namespace qbx::server {

class Log {
 public:
  void Line(const std::string& text);

  // The first characters of a statement, enough to tell which one failed without showing the
  // values it carries.
  static std::string Prefix(const std::string& statement);

 private:
  std::mutex mutex_;
};

}  // namespace qbx::server

#endif  // QBX_SERVER_LOG_H_
