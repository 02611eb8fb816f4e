// The command lines of qbx and qbxd: --help on standard output with 0 for every command,
// --version from the release number, and usage errors on standard error with 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/test_support.h"

namespace qbx {
namespace {

using test::RunTool;
using test::ToolRun;

// Skips leading lines that start with # and returns the next one without its line end, so the
// expected version follows the VERSION file and needs no change here at a release.
std::string ReleaseNumber() {
  std::string text = test::ReadFile(std::string(QBX_FIXTURES_DIR) + "/../../VERSION");
  // The first line that is no comment.
  size_t start = 0;
  while (start < text.size() && text[start] == '#') start = text.find('\n', start) + 1;
  // Without a final newline find gives npos, and substr then cuts the count to what is left of the
  // text.
  return text.substr(start, text.find('\n', start) - start);
}

TEST(CommandLine, HelpOfEveryCommandOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},           {"-h"},
      {"open", "--help"},   {"exec", "--help"},
      {"copy", "--help"},   {"select", "--help"},
      {"import", "--help"}, {"shell", "--help"},
      {"show", "--help"},   {"--remote-only", "shell", "--help"},
  };
  for (const auto& args : cases) {
    const ToolRun run = RunTool(args);
    // The argument before --help names the case in failure messages, such as shell for the one
    // with --remote-only; a lone option names itself.
    const std::string id = args.size() > 1 ? args[args.size() - 2] : args[0];
    EXPECT_EQ(run.status, 0) << id;
    EXPECT_NE(run.out.find("Usage: qbx"), std::string::npos) << id << ": " << run.out;
    EXPECT_EQ(run.err, "") << id;
  }
  // The help of a command must describe that command's own options, which the general usage line
  // checked above would not show.
  EXPECT_NE(RunTool({"import", "--help"}).out.find("--columns"), std::string::npos);
  EXPECT_NE(RunTool({"show", "--help"}).out.find("--limit"), std::string::npos);
}

TEST(CommandLine, VersionOfBothPrograms) {
  const ToolRun run = RunTool({"--version"});
  EXPECT_EQ(run.status, 0);
  // Compares the whole output, so any extra line fails the test. For the server only the exit
  // status is checked, and its log is shown on failure.
  EXPECT_EQ(run.out, "qbx " + ReleaseNumber() + "\n");
  std::string log;
  EXPECT_EQ(test::RunServerCommand({"--version"}, &log), 0) << log;
  EXPECT_EQ(test::RunServerCommand({"--help"}, &log), 0) << log;
}

TEST(CommandLine, UsageErrorsOnStandardErrorWithTwo) {
  const struct {
    const char* id;
    std::vector<std::string> args;
  } cases[] = {
      {"no command", {}},
      {"unknown command", {"frobnicate", "x"}},
      {"unknown option", {"shell", "--bogus", "x"}},
      {"missing data directory", {"shell"}},
      {"extra argument", {"shell", "a", "b"}},
      {"exec without a statement", {"exec", "dir"}},
      {"select short", {"select", "dir", "out"}},
      {"copy short", {"copy", "dir", "t", "out"}},
      {"import short", {"import", "dir", "t"}},
      {"columns without its list", {"import", "dir", "t", "f.csv", "--columns"}},
      {"limit not a number", {"show", "t.dbf", "--limit", "-1"}},
  };
  // The test creates none of the directories or files named in the cases, so the status 2 has to
  // come from the arguments alone. Standard output must stay empty, and the message must point to
  // --help.
  for (const auto& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 2) << c.id;
    EXPECT_EQ(run.out, "") << c.id;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << c.id << ": " << run.err;
  }
  std::string log;
  // A share is given here, so the zero is what is left to refuse, and the message must name the
  // option at fault.
  EXPECT_EQ(test::RunServerCommand({"--max-clients", "0", "--share", "a=/tmp"}, &log), 2);
  EXPECT_NE(log.find("--max-clients"), std::string::npos) << log;
  EXPECT_EQ(test::RunServerCommand({"--bogus"}, &log), 2);
}

}  // namespace
}  // namespace qbx
