// Log lines on standard error.
#include "server/log.h"

#include <cstdio>
#include <ctime>

namespace qbx::server {

void Log::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // std::gmtime shares one buffer: the lock covers it too.
  const std::time_t now = std::time(nullptr);
  char stamp[32] = "";
  if (const std::tm* utc = std::gmtime(&now)) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", utc);
  }
  std::fprintf(stderr, "%s qbxd: %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

std::string Log::Prefix(const std::string& statement) {
  constexpr size_t kShown = 24;
  std::string shown;
  for (char c : statement.substr(0, kShown))
    shown += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  return statement.size() > kShown ? shown + "..." : shown;
}

}  // namespace qbx::server
