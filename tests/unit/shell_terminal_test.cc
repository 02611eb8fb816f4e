// `qbx shell` on a pseudo-terminal, as its users meet it: Ctrl+C during an endless query stops the
// statement and brings the prompt back with the session still open, Ctrl+C at the prompt drops
// the line, Ctrl+D leaves, and the statements are kept in the history file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/unit/test_support.h"

namespace qbx {
namespace {

using test::TempDir;

// qbx shell on the slave side of a pseudo-terminal; the test types on the master side.
class TerminalShell {
 public:
  TerminalShell(const std::string& data_dir, const std::string& history) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("QBX_HISTORY", history.c_str(), 1);
      execl(QBX_TOOL_PATH, "qbx", "shell", data_dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalShell() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  // What was read and not yet waited for.
  const std::string& rest() const { return seen_; }

  void Type(const std::string& keys) { ASSERT_TRUE(Send(keys)); }
  // False when the keys could not be written (the shell has ended).
  bool Send(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // Reads until `text` has appeared (within a generous bound), and returns everything read up
  // to and including it; "" when it never came.
  std::string WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    size_t at;
    while ((at = seen_.find(text)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return "";
    }
    const std::string upto = seen_.substr(0, at + text.size());
    seen_.erase(0, at + text.size());
    return upto;
  }

  // Waits (within a generous bound) for the shell to end, reading the terminal all the while so
  // that the shell never blocks writing to it; its exit status, or -1.
  int WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool open = true;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
      }
      // Once the terminal is closed, the poll only paces the wait for the process to end.
      if (open) {
        open = ReadSome();
      } else {
        poll(nullptr, 0, 50);
      }
    }
    return -1;
  }

 private:
  static constexpr auto kPatience = std::chrono::seconds(60);

  // Waits up to a fifth of a second for output and keeps what came. False once the terminal is
  // closed (the shell has ended).
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return true;
    char chunk[4096];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string seen_;
};

TEST(ShellTerminal, CtrlCStopsTheStatementAndTheSessionGoesOn) {
  TempDir dir, home;
  const std::string history = home / "history";
  TerminalShell shell(dir.path(), history);
  ASSERT_TRUE(shell.started());
  ASSERT_NE(shell.WaitFor("qbx> "), "") << shell.rest();
  shell.Type("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (7);\r");
  ASSERT_NE(shell.WaitFor("qbx> "), "") << shell.rest();
  // An endless query; the progress line on the terminal shows it running.
  shell.Type(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;\r");
  ASSERT_NE(shell.WaitFor("select: running"), "") << shell.rest();
  shell.Type("\x03");
  const std::string stopped = shell.WaitFor("qbx> ");
  EXPECT_NE(stopped.find("Error 6011"), std::string::npos) << stopped;
  // The same session: the table is there, and statements run.
  shell.Type("SELECT n + 35 AS answer FROM t;\r");
  const std::string answer = shell.WaitFor("qbx> ");
  EXPECT_NE(answer.find("42"), std::string::npos) << answer;
  // At the prompt Ctrl+C drops the line, also a statement gathered over several lines.
  shell.Type("SELECT 1\r");
  ASSERT_NE(shell.WaitFor("...> "), "") << shell.rest();
  shell.Type("+ 2\x03");
  ASSERT_NE(shell.WaitFor("^C"), "") << shell.rest();
  ASSERT_NE(shell.WaitFor("qbx> "), "") << shell.rest();
  shell.Type("SELECT 'after' AS word;\r");
  const std::string after = shell.WaitFor("qbx> ");
  EXPECT_NE(after.find("after"), std::string::npos) << after;
  EXPECT_EQ(after.find("3"), std::string::npos) << after;
  // Ctrl+D once, as soon as the prompt shows, leaves.
  shell.Type("\x04");
  EXPECT_EQ(shell.WaitForExit(), 0) << shell.rest();
  const std::string kept = test::ReadFile(history);
  EXPECT_NE(kept.find("answer"), std::string::npos) << kept;
}

// A Ctrl+D typed before the prompt (while the shell starts, or while a statement runs) meets the
// terminal's canonical mode; it must leave no trace that changes what the keys typed at the prompt
// do: the next Ctrl+D still leaves.
TEST(ShellTerminal, CtrlDTypedAheadLeavesTheNextCtrlDAsItIs) {
  TempDir dir, home;
  TerminalShell shell(dir.path(), home / "history");
  ASSERT_TRUE(shell.started());
  shell.Type("\x04");
  ASSERT_NE(shell.WaitFor("qbx> "), "") << shell.rest();
  shell.Send("\x04");  // the first may have come at the prompt and ended the shell already
  EXPECT_EQ(shell.WaitForExit(), 0) << shell.rest();
}

}  // namespace
}  // namespace qbx
