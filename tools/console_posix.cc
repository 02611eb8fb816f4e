// The terminal on POSIX systems: isatty() tells a terminal, and libedit (in its readline form)
// edits lines and keeps the history. While a line is read, Ctrl+C (SIGINT) is the prompt's own:
// it drops the line; otherwise the handler of the library (or the system's) has it.
#include <editline/readline.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "os/process.h"
#include "tools/console.h"

namespace qbx::tools::console {
namespace {

// The history keeps this many entries.
constexpr int kHistoryEntries = 1000;
constexpr char kHistoryVariable[] = "QBX_HISTORY";
constexpr char kHistoryName[] = ".qbx_history";

volatile sig_atomic_t g_prompt_interrupted = 0;

extern "C" void OnPromptInterrupt(int) { g_prompt_interrupted = 1; }

// libedit's source of keys. The signal ends the wait (the handler is installed without
// SA_RESTART); the line is then ended as if Enter was pressed, and dropped by Read().
int ReadKey(std::FILE*) {
  for (;;) {
    if (g_prompt_interrupted) {
      static constexpr char kShown[] = "^C";
      (void)!write(STDOUT_FILENO, kShown, sizeof kShown - 1);
      return '\n';
    }
    unsigned char key;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    // A Ctrl+D typed ahead while the terminal was still in canonical mode (a statement ran) is
    // kept there as an end-of-file mark, which arrives as a NUL byte once the mode changes.
    // libedit binds NUL to "insert the next key as it is", which would put the next Ctrl+D into
    // the line as a character, after which Ctrl+D no longer leaves; so a NUL is no key.
    if (n == 1 && key == '\0') continue;
    if (n == 1) return key;
    if (n == 0 || errno != EINTR) return EOF;
  }
}

// Called by readline() after it saved the terminal's settings and before it draws the prompt.
// libedit leaves canonical mode only on its first read, after the prompt: a key typed as soon
// as the prompt shows would meet the canonical line discipline (Ctrl+D above all). So the
// terminal leaves canonical mode and echo here; libedit puts its own settings in place on the
// first read and restores the saved ones when the line is done.
int LeaveCanonicalMode() {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return 0;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  return 0;
}

class EditedInput : public LineInput {
 public:
  explicit EditedInput(const std::string& history_file) : history_file_(history_file) {
    rl_catch_signals = 0;
    rl_getc_function = ReadKey;
    rl_pre_input_hook = LeaveCanonicalMode;
    using_history();
    stifle_history(kHistoryEntries);
    if (!history_file_.empty()) read_history(history_file_.c_str());
  }
  ~EditedInput() override {
    if (history_file_.empty()) return;
    // The file holds the user's statements: no one else may read it.
    const mode_t previous = umask(077);
    write_history(history_file_.c_str());
    umask(previous);
  }

  ReadResult Read(const std::string& prompt, std::string* line) override {
    struct sigaction own {
    }, previous{};
    own.sa_handler = OnPromptInterrupt;
    sigemptyset(&own.sa_mask);
    g_prompt_interrupted = 0;
    sigaction(SIGINT, &own, &previous);
    char* text = readline(prompt.c_str());
    sigaction(SIGINT, &previous, nullptr);
    const bool interrupted = g_prompt_interrupted != 0;
    g_prompt_interrupted = 0;
    if (text == nullptr) return interrupted ? ReadResult::kInterrupted : ReadResult::kEnd;
    *line = text;
    free(text);
    return interrupted ? ReadResult::kInterrupted : ReadResult::kLine;
  }
  void Remember(const std::string& entry) override { add_history(entry.c_str()); }

 private:
  std::string history_file_;
};

class PlainInput : public LineInput {
 public:
  ReadResult Read(const std::string& /*prompt*/, std::string* line) override {
    if (!std::getline(std::cin, *line)) return ReadResult::kEnd;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return ReadResult::kLine;
  }
  void Remember(const std::string& /*entry*/) override {}
};

}  // namespace

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool ErrorsGoToTerminal() { return isatty(STDERR_FILENO) == 1; }

void AskLibraryForInterrupts() { setenv(os::kCtrlCSetting, os::kCtrlCInterrupts, 1); }

std::string HistoryFile() {
  const char* file = getenv(kHistoryVariable);
  if (file != nullptr) return file;
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/" + kHistoryName;
}

std::unique_ptr<LineInput> LineInput::Open(bool interactive, const std::string& history_file) {
  if (interactive) return std::make_unique<EditedInput>(history_file);
  return std::make_unique<PlainInput>();
}

}  // namespace qbx::tools::console
