// The message log that replaces message boxes for unattended hosts, shared by both platforms.
#include <cstdio>

#include "os/os.h"
#include "platform/forms/forms.h"

namespace qbx::forms {

bool AppendToMessageLog(const std::string& text) {
  const std::string log = os::GetEnv(kMessageLogVariable);
  if (log.empty()) return false;
  std::FILE* f = std::fopen(os::NativePath(log).c_str(), "ab");
  if (f == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  return std::fclose(f) == 0;
}

}  // namespace qbx::forms
