// Message boxes on Windows: a real modal box with an OK button, unless a message log is set.
#include <windows.h>

#include "platform/forms/forms.h"

namespace qbx::forms {

void ShowMessage(const std::string& text) {
  if (AppendToMessageLog(text)) return;
  MessageBoxA(nullptr, text.c_str(), nullptr, MB_OK);
}

}  // namespace qbx::forms
