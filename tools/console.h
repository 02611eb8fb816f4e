// What qbx does only on a terminal, behind one interface with a POSIX source (line editing and
// history through libedit) and a Win32 source (plain reading; a terminal is a real console).
#ifndef QBX_TOOLS_CONSOLE_H_
#define QBX_TOOLS_CONSOLE_H_

#include <memory>
#include <string>

namespace qbx::tools::console {

bool InputIsTerminal();
bool ErrorsGoToTerminal();  // standard error

// Lines of standard input.
class LineInput {
 public:
  // With `interactive` (the input is a terminal), lines are read with the platform's line editor
  // where there is one, and prompts are shown; otherwise lines are read plainly, with no prompt.
  static std::unique_ptr<LineInput> Open(bool interactive);
  virtual ~LineInput() = default;

  // Reads one line, without its line break. False at the end of the input.
  virtual bool Read(const std::string& prompt, std::string* line) = 0;
  // Adds an entry to the history that line editing recalls (nothing without line editing).
  virtual void Remember(const std::string& entry) = 0;
};

}  // namespace qbx::tools::console

#endif  // QBX_TOOLS_CONSOLE_H_
