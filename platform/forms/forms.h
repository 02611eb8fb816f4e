// Stand-ins for the windowing classes the library is built on: the form a container derives from,
// the single-line edit control used as an error holder, and the modal message box. One POSIX and
// one Win32 implementation of ShowMessage sit behind this header.
#ifndef QBX_PLATFORM_FORMS_FORMS_H_
#define QBX_PLATFORM_FORMS_FORMS_H_

#include <string>

namespace qbx::forms {

// The environment variable naming a file that receives message box texts instead of a box.
constexpr char kMessageLogVariable[] = "QUILBREX_MESSAGE_LOG";

// A modal message box with one OK button showing `text`; returns when it is dismissed. With
// QUILBREX_MESSAGE_LOG set, the text and a line feed are appended to that file instead. Without it,
// Windows shows a real box and POSIX writes the text and a line feed to standard error.
void ShowMessage(const std::string& text);

// Appends `text` and a line feed to the message log; false when no log is set or it cannot be
// written. Shared by both implementations of ShowMessage.
bool AppendToMessageLog(const std::string& text);

// The base of every form. A form has no owner and is never shown here.
class TForm {
 public:
  TForm() = default;
  virtual ~TForm() = default;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Hands the form's destruction to the windowing layer. This layer has no message loop of its
  // own, so the destruction is carried out at once: the form must not be used afterwards.
  void Release() { delete this; }
};

// A single-line edit control that is never shown; only its text is modelled. The text is kept
// exactly, carriage returns and all.
class TEdit {
 public:
  explicit TEdit(std::string text) : Text(std::move(text)) {}
  std::string Text;
};

}  // namespace qbx::forms

#endif  // QBX_PLATFORM_FORMS_FORMS_H_
