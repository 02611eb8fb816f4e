// Helpers shared by the unit tests: throw-away directories, file contents, message logs, child
// processes (the qbx tool, a qbxd server).
#ifndef QBX_TESTS_UNIT_TEST_SUPPORT_H_
#define QBX_TESTS_UNIT_TEST_SUPPORT_H_

#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"

namespace qbx::test {

// The message of what `run` throws, or "" when it throws nothing.
template <typename F>
std::string Failure(F run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The ground's temporary directory, made at once (throws std::runtime_error when it cannot be).
class TempDir : public os::TemporaryDirectory {
 public:
  TempDir();
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path() + "/" + name; }
};

// The names of the regular files in `directory`; throws std::runtime_error when it cannot be read.
std::vector<std::string> ListFiles(const std::string& directory);

// The whole content of a file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// How many times `needle` stands in `text` (an overlapping one counted too).
size_t Occurrences(const std::string& text, const std::string& needle);

// What a run of the qbx tool gave.
struct ToolRun {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the qbx tool with `args`, `input` on its standard input, and waits for it.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "");

// Points the message log at a fresh file for the lifetime of the object.
class MessageLog {
 public:
  MessageLog();
  ~MessageLog();
  // The texts logged so far (each followed by "\n"), and forget them.
  std::string Take();

 private:
  TempDir dir_;
  std::string path_;
};

// The folder of the TLS tests' certificates (tests/tls/make_certs.sh): the one a test run made once
// for all its tests and names in QBX_TEST_CERTS, or else one made for this process on first use.
// Throws std::runtime_error when they cannot be made.
const std::string& TestCertificates();

// Starts the program args[0] with `args`, its output and errors going to `output_path`; returns its
// process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output_path);
// Waits for a child: its exit code, -1 when it ended otherwise (killed).
int WaitFor(pid_t pid);

// A real qbxd process on a free loopback port, stopped (SIGKILL) when the object goes away unless
// it has exited. Its log is kept in a file of its own.
// The CPU time of process `pid` so far, in clock ticks (0 when it is gone).
long long CpuTicks(pid_t pid);

class ServerProcess {
 public:
  // Starts qbxd with `args` and "--listen 127.0.0.1:0" unless `args` has a --listen or a
  // --listen-tls, and waits (at most 10 s) until each of its listeners listens. Throws
  // std::runtime_error with its log when they do not.
  explicit ServerProcess(const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& address() const { return address_; }          // "127.0.0.1:PORT"
  const std::string& tls_address() const { return tls_address_; }  // the TLS listener's
  pid_t pid() const { return pid_; }
  void Signal(int signal_number);
  // Waits (at most 30 s) for the process to end; returns its exit code, 128 + the signal that
  // ended it, or -1 when it is still running.
  int Wait();
  std::string Log() const { return ReadFile(log_path_); }
  // A field of the process's /proc status in kB ("VmHWM", "VmRSS"), or -1.
  long StatusKb(const std::string& field) const;

 private:
  TempDir dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  std::string address_;
  std::string tls_address_;
};

// Writes raw bytes to the server at `address` (a loopback "HOST:PORT"), ends its writing unless
// there are none, and reports whether the server closed the connection within 10 s.
bool ServerClosesAfter(const std::string& address, const std::string& bytes);

// Runs qbxd with `args` to its end (at most 30 s); returns its exit code and sets *log.
int RunServerCommand(const std::vector<std::string>& args, std::string* log);

}  // namespace qbx::test

#endif  // QBX_TESTS_UNIT_TEST_SUPPORT_H_
