// The console on Windows: a terminal is a real console (GetConsoleMode succeeds on it, not on a
// pipe, a file or NUL); lines are read plainly, with a prompt on the console.
#include <windows.h>

#include <cstdio>
#include <iostream>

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
  bool Read(const std::string& prompt, std::string* line) override {
    if (interactive_) {
      std::fputs(prompt.c_str(), stdout);
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
  void Remember(const std::string& /*entry*/) override {}

 private:
  bool interactive_;
};

}  // namespace

bool InputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }
bool ErrorsGoToTerminal() { return IsConsole(STD_ERROR_HANDLE); }

std::unique_ptr<LineInput> LineInput::Open(bool interactive) {
  return std::make_unique<PlainInput>(interactive);
}

}  // namespace qbx::tools::console
