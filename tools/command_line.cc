// Reading a command line with CLI11, and the exit statuses of its outcomes.
#include "tools/command_line.h"

#include <iostream>

#include "tools/commands.h"

namespace qbx::tools {

int ReadCommandLine(CLI::App* app, const std::vector<std::string>& args) {
  // CLI11 takes a vector from its last element to its first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app->parse(reversed);
    return kRunCommand;
  } catch (const CLI::ParseError& e) {
    std::cout.flush();
    const int printed = app->exit(e, std::cout, std::cerr);
    std::cout.flush();
    return printed == 0 ? kExitDone : kExitUsage;
  }
}

}  // namespace qbx::tools
