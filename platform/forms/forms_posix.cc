// Message boxes on POSIX: there is no windowing system, so the text goes to the message log or to
// standard error.
#include <cstdio>

#include "platform/forms/forms.h"

namespace qbx::forms {

void ShowMessage(const std::string& text) {
  if (AppendToMessageLog(text)) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace qbx::forms
