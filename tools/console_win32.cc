// The console on Windows: a terminal is a real console (GetConsoleMode succeeds on it, not on a
// pipe, a file or NUL); lines are read plainly, with a prompt on the console. Ctrl+C while a line
// is typed ends the console's read with ERROR_OPERATION_ABORTED: the line is dropped.
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "os/process.h"
#include "tools/console.h"

namespace qbx::tools::console {
namespace {

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

class PlainInput : public LineInput {
 public:
  explicit PlainInput(bool interactive) : interactive_(interactive) {}
  ReadResult Read(const std::string& prompt, std::string* line) override {
    if (!interactive_) {
      if (!std::getline(std::cin, *line)) return ReadResult::kEnd;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return ReadResult::kLine;
    }
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    line->clear();
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
      char chunk[256];
      DWORD read = 0;
      if (!ReadConsoleA(input, chunk, sizeof chunk, &read, nullptr)) return ReadResult::kEnd;
      if (read == 0) {
        if (GetLastError() != ERROR_OPERATION_ABORTED) return ReadResult::kEnd;
        std::fputs("^C\n", stdout);
        return ReadResult::kInterrupted;
      }
      line->append(chunk, read);
      if (line->back() == '\n') break;
    }
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    // Ctrl+Z at the start of a line is the end of the input.
    return !line->empty() && (*line)[0] == '\x1a' ? ReadResult::kEnd : ReadResult::kLine;
  }
  void Remember(const std::string& /*entry*/) override {}

 private:
  bool interactive_;
};

}  // namespace

bool InputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool ErrorsGoToTerminal() { return IsConsole(STD_ERROR_HANDLE); }

void AskLibraryForInterrupts() { SetEnvironmentVariableA(os::kCtrlCSetting, os::kCtrlCInterrupts); }

std::string HistoryFile() { return ""; }

std::unique_ptr<LineInput> LineInput::Open(bool interactive, const std::string& /*history*/) {
  return std::make_unique<PlainInput>(interactive);
}

}  // namespace qbx::tools::console
