// The terminal on POSIX systems: isatty() tells a terminal, and libedit (in its readline form)
// edits lines and keeps the session's history.
#include <editline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/console.h"

namespace qbx::tools::console {
namespace {

class EditedInput : public LineInput {
 public:
  EditedInput() { using_history(); }
  bool Read(const std::string& prompt, std::string* line) override {
    char* text = readline(prompt.c_str());
    if (text == nullptr) return false;
    *line = text;
    std::free(text);
    return true;
  }
  void Remember(const std::string& entry) override { add_history(entry.c_str()); }
};

class PlainInput : public LineInput {
 public:
  bool Read(const std::string& /*prompt*/, std::string* line) override {
    if (!std::getline(std::cin, *line)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
  void Remember(const std::string& /*entry*/) override {}
};

}  // namespace

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool ErrorsGoToTerminal() { return isatty(STDERR_FILENO) == 1; }

std::unique_ptr<LineInput> LineInput::Open(bool interactive) {
  if (interactive) return std::make_unique<EditedInput>();
  return std::make_unique<PlainInput>();
}

}  // namespace qbx::tools::console
