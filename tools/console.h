// What qbx does only on a terminal, behind one interface with a POSIX source (line editing and
// a history file through libedit) and a Win32 source (plain reading; a terminal is a real
// console), and how Ctrl+C reaches the library.
#ifndef QBX_TOOLS_CONSOLE_H_
#define QBX_TOOLS_CONSOLE_H_

#include <memory>
#include <string>

namespace qbx::tools::console {

bool InputIsTerminal();
bool ErrorsGoToTerminal();  // standard error

// Asks the library, through its setting (os::kCtrlCSetting), that Ctrl+C stop the running
// statement instead of ending the process. REQUIRES: before InitDB.
void AskLibraryForInterrupts();

// The history file of the shell: $QBX_HISTORY, else .qbx_history in the home folder; "" when
// there is neither.
std::string HistoryFile();

enum class ReadResult {
  kLine,
  kEnd,          // the end of the input (Ctrl+D on an empty line)
  kInterrupted,  // Ctrl+C while the line was being typed: the line is dropped
};

// Lines of standard input.
class LineInput {
 public:
  // With `interactive` (the input is a terminal), lines are read with the platform's line editor
  // where there is one, prompts are shown, and the history is read from and written back to
  // `history_file` (none when it is ""); otherwise lines are read plainly, with no prompt.
  static std::unique_ptr<LineInput> Open(bool interactive, const std::string& history_file);
  virtual ~LineInput() = default;

  // Reads one line, without its line break.
  virtual ReadResult Read(const std::string& prompt, std::string* line) = 0;
  // Adds an entry to the history that line editing recalls (nothing without line editing).
  virtual void Remember(const std::string& entry) = 0;
};

}  // namespace qbx::tools::console

#endif  // QBX_TOOLS_CONSOLE_H_
