// Texts of a table's code page as a terminal shows them: on POSIX in UTF-8 (through iconv), on
// Windows in the console's output code page, or the ANSI code page when the output is no console
// (through the system's conversion).
#ifndef QBX_TOOLS_TERMINAL_TEXT_H_
#define QBX_TOOLS_TERMINAL_TEXT_H_

#include <cstddef>
#include <memory>
#include <string>

namespace qbx::tools {

class TerminalText {
 public:
  // Converts from `code_page`; with 0 (a table whose code page is unknown), or a code page the
  // system cannot convert, texts are passed on byte for byte.
  explicit TerminalText(unsigned code_page);
  ~TerminalText();
  TerminalText(const TerminalText&) = delete;
  TerminalText& operator=(const TerminalText&) = delete;

  // `bytes` in the terminal's encoding; a byte the code page does not define becomes '?'.
  std::string Convert(const std::string& bytes) const;
  // The columns `text` (as Convert returns it) takes on the terminal: its characters when that
  // encoding is UTF-8, else its bytes.
  size_t Width(const std::string& text) const;

 private:
  struct Converter;
  std::unique_ptr<Converter> converter_;  // null: bytes are passed on
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_TERMINAL_TEXT_H_
