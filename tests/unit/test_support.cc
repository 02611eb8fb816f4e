// Helpers shared by the unit tests.
#include "tests/unit/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qbx::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qbx-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

MessageLog::MessageLog() : path_(dir_ / "messages.log") {
  setenv("QUILBREX_MESSAGE_LOG", path_.c_str(), 1);
}

MessageLog::~MessageLog() { unsetenv("QUILBREX_MESSAGE_LOG"); }

std::string MessageLog::Take() {
  std::string text = ReadFile(path_);
  std::remove(path_.c_str());
  return text == "<missing>" ? "" : text;
}

namespace {

pid_t SpawnServer(std::vector<std::string> args, const std::string& log_path) {
  args.insert(args.begin(), QBX_SERVER_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Waits at most `seconds` for `pid`; returns the exit code, 128 + signal, or -1.
int WaitFor(pid_t pid, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args) : log_path_(dir_ / "qbxd.log") {
  std::vector<std::string> all = args;
  bool has_listen = false;
  for (const std::string& a : args) has_listen = has_listen || a == "--listen";
  if (!has_listen) all.insert(all.end(), {"--listen", "127.0.0.1:0"});
  pid_ = SpawnServer(all, log_path_);
  const std::regex listening("listening on (127\\.0\\.0\\.1:[0-9]+)");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::smatch match;
    const std::string log = Log();
    if (std::regex_search(log, match, listening)) {
      address_ = match[1];
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("qbxd did not start listening: " + Log());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ServerProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int ServerProcess::Wait() {
  if (pid_ <= 0) return -1;
  const int code = WaitFor(pid_, 30);
  if (code >= 0) pid_ = -1;
  return code;
}

int RunServerCommand(const std::vector<std::string>& args, std::string* log) {
  TempDir dir;
  const pid_t pid = SpawnServer(args, dir / "qbxd.log");
  int code = WaitFor(pid, 30);
  if (code < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *log = ReadFile(dir / "qbxd.log");
  return code;
}

}  // namespace qbx::test
