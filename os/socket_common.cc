// The parts of the socket interface that are the same on every platform.
#include <cstdlib>

#include "os/socket.h"

namespace qbx::os {

bool SplitHostPort(const std::string& address, std::string* host, uint16_t* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  std::string name = address.substr(0, colon);
  if (name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return false;
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    return false;  // an IPv6 address must be written in brackets
  }
  const std::string digits = address.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long value = std::strtol(digits.c_str(), nullptr, 10);
  if (value > 65535) return false;
  *host = name;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace qbx::os
