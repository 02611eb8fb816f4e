// Helpers shared by the unit tests.
#include "tests/unit/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

// Gives tests their scratch files and runs the qbx tool and qbxd as child processes whose output
// lands in files. A child is started with posix_spawn, reaped with waitpid, and judged by its exit
// code and the text read back from those files. ServerProcess also reads its log while the server
// starts, to learn which addresses it listens on. Children inherit this process's environment as
// it is when they start, so a MessageLog has to exist before a child that should see its setting.
extern char** environ;

namespace qbx::test {

// args must hold at least the program, whose path is used as given, without a PATH search. The
// strings are copied because argv needs writable char pointers, and it must end in a null pointer.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output_path) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order they were added, so descriptor 1 is already the output file when
  // it is duplicated. Both streams then share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TempDir::TempDir() {
  const os::Status made = Create();
  if (!made.ok()) throw std::runtime_error(made.message());
}

std::vector<std::string> ListFiles(const std::string& directory) {
  std::vector<std::string> names;
  const os::Status listed = os::Env::Default()->ListFiles(directory, &names);
  if (!listed.ok()) throw std::runtime_error(listed.message());
  return names;
}

// An empty file gives "", which keeps it apart from one that cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces what the file held. The stream is closed on return, so a child started afterwards reads
// the new content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The search resumes one character after each match, not after its end: "aa" is found twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Input and both outputs go through files, not pipes, so neither side can block on a full pipe
// while this process just waits. The files vanish with the local directory, hence they are read
// into the result before returning.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input) {
  TempDir io;
  const std::string in = io / "in", out = io / "out", err = io / "err";
  WriteFile(in, input);
  std::vector<std::string> argv_text = {QBX_TOOL_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ToolRun run;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

// path_ is built from dir_, which works because dir_ is declared first and so is constructed
// first.
MessageLog::MessageLog() : path_(dir_ / "messages.log") {
  setenv("QUILBREX_MESSAGE_LOG", path_.c_str(), 1);
}

MessageLog::~MessageLog() { unsetenv("QUILBREX_MESSAGE_LOG"); }

// Deletes the file after reading it, so the next call returns only what was logged since. No file
// means nothing was logged and gives "".
std::string MessageLog::Take() {
  std::string text = ReadFile(path_);
  std::remove(path_.c_str());
  return text == "<missing>" ? "" : text;
}

const std::string& TestCertificates() {
  // The initializer runs once, even with several threads calling. If it throws, nothing is stored
  // and the next call tries again.
  static const std::string folder = [] {
    const char* shared = getenv("QBX_TEST_CERTS");
    if (shared != nullptr && *shared != '\0') {
      if (!Exists(std::string(shared) + "/ca.pem")) {
        throw std::runtime_error(std::string("QBX_TEST_CERTS names no certificates: ") + shared);
      }
      return std::string(shared);
    }
    // Static, so that the directory outlives this lambda and the certificates stay on disk until
    // the process ends.
    static TempDir own;
    const std::string command = std::string("sh '") + QBX_MAKE_CERTS + "' '" + own.path() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return own.path();
  }();
  return folder;
}

namespace {

pid_t SpawnServer(std::vector<std::string> args, const std::string& log_path) {
  args.insert(args.begin(), QBX_SERVER_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error goes to the log; standard output stays that of the test process.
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
  bool plain = false, tls = false;
  for (const std::string& a : args) {
    plain = plain || a == "--listen";
    tls = tls || a == "--listen-tls";
  }
  if (!plain && !tls) {
    // Port 0 lets the kernel choose a free port, so servers running side by side do not collide;
    // the real port is then read from the log.
    all.insert(all.end(), {"--listen", "127.0.0.1:0"});
    plain = true;
  }
  pid_ = SpawnServer(all, log_path_);
  // The two patterns cannot match each other's line, as "for TLS" stands between "listening" and
  // "on" in the second.
  const std::regex listening("listening on ([^ \n]+)");
  const std::regex listening_tls("listening for TLS on ([^ \n]+)");
  // Up to 30 s: the tests run beside others, on a machine that may be busy.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::smatch match;
    const std::string log = Log();
    if (plain && address_.empty() && std::regex_search(log, match, listening)) {
      address_ = match[1];
    }
    if (tls && tls_address_.empty() && std::regex_search(log, match, listening_tls)) {
      tls_address_ = match[1];
    }
    // Done once each requested kind of listener has an address; a kind that was not asked for does
    // not hold this up.
    if ((!plain || !address_.empty()) && (!tls || !tls_address_.empty())) return;
    int status = 0;
    // A server that has already exited is reaped here and ends the wait at once, without using up
    // the remaining time.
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

long long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last ')'. The next field is number 3, which is where the loop
  // begins.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

long ServerProcess::StatusKb(const std::string& field) const {
  const std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
  // The leading newline and the colon make the whole field name match at the start of a line. The
  // 2 added below skips these two characters, and strtol skips the blanks before the number.
  const size_t at = status.find("\n" + field + ":");
  if (pid_ <= 0 || at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

void ServerProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int ServerProcess::Wait() {
  if (pid_ <= 0) return -1;
  const int code = WaitFor(pid_, 30);
  // Once reaped, the process id may be reused by the system. Clearing it keeps Signal and the
  // destructor from hitting a stranger, and makes a second Wait return -1.
  if (code >= 0) pid_ = -1;
  return code;
}

// Only the port of the address is used; the connection goes to 127.0.0.1. With no bytes the
// writing side stays open, so the server has to close an idle connection by itself.
bool ServerClosesAfter(const std::string& address, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return false;
  }
  if (!bytes.empty()) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
  }
  // The limit applies to each recv, so a server that keeps sending can stretch the total beyond 10
  // s.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  close(fd);
  // A reset counts as closed too, since a server that closes with unread input makes TCP send one.
  // A time-out sets a different errno and gives false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

int RunServerCommand(const std::vector<std::string>& args, std::string* log) {
  TempDir dir;
  const pid_t pid = SpawnServer(args, dir / "qbxd.log");
  int code = WaitFor(pid, 30);
  // Still running after 30 s: it is killed and reaped before the log is read, and the result stays
  // -1.
  if (code < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  *log = ReadFile(dir / "qbxd.log");
  return code;
}

}  // namespace qbx::test
