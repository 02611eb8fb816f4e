// Message boxes on Windows: a real modal box with an OK button, unless a message log is set.
// USER32 is loaded when the first box is shown, not with the DLL: most processes never show one,
// and loading it costs every start of a host (some 30 ms under Wine).
#include <windows.h>

#include "platform/forms/forms.h"

namespace qbx::forms {
namespace {

using MessageBoxFunction = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);

MessageBoxFunction LoadMessageBox() {
  HMODULE user32 = LoadLibraryA("user32.dll");  // kept loaded: the box may be shown again
  if (user32 == nullptr) return nullptr;
  FARPROC function = GetProcAddress(user32, "MessageBoxA");
  return reinterpret_cast<MessageBoxFunction>(reinterpret_cast<void*>(function));
}

}  // namespace

void ShowMessage(const std::string& text) {
  if (AppendToMessageLog(text)) return;
  static const MessageBoxFunction message_box = LoadMessageBox();
  if (message_box != nullptr) message_box(nullptr, text.c_str(), nullptr, MB_OK);
}

}  // namespace qbx::forms
