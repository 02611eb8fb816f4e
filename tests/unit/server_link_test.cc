// A silent network between the library and qbxd: the client gives up within its wait
// (QUILBREX_SERVER_TIMEOUT) with 5004, however long a request legitimately runs, and the server
// drops a client gone silent and rolls its work back. First against a fake server on loopback that
// stops answering, then against the real qbxd in network namespaces the test makes, the link
// between them cut by nftables or slowed by a VDE wire filter.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "engine/errors.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "net/messages.h"
#include "net/socket_stream.h"
#include "os/env.h"
#include "os/socket.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using Clock = std::chrono::steady_clock;
using test::CpuTicks;
using test::TempDir;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits up to `seconds` for `done`, looking every 20 ms.
bool WaitUntil(double seconds, const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// What an operation threw: its engine error number (0 when none) and text.
struct Outcome {
  int code = -1;  // -1: it returned
  std::string text;
};

Outcome Try(const std::function<void()>& run) {
  try {
    run();
  } catch (const EngineError& e) {
    return {e.code(), e.what()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
  return {};
}

// The server's wait as the settings give it, for the lifetime of the object.
class WaitSetting {
 public:
  explicit WaitSetting(const char* seconds) { setenv(kServerTimeoutVariable, seconds, 1); }
  ~WaitSetting() { unsetenv(kServerTimeoutVariable); }
};

// A recursive query that keeps the server's engine busy for seconds and gives one row.
std::string LongStatement(long long rows) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
         std::to_string(rows) + ") SELECT count(*) FROM c";
}

// Runs statements of `rows` rows and then twice as many, and so on, until one takes longer than
// `wait_s` (this machine's speed decides how many rows that is), each expected to succeed; the
// time the last one took.
template <typename SessionT>
double OutlastTheWait(SessionT& session, double wait_s, long long rows) {
  double took = 0;
  for (int attempt = 0; attempt < 5 && took <= wait_s; ++attempt, rows *= 2) {
    const auto start = Clock::now();
    const Outcome outcome = Try([&] { session.Execute(LongStatement(rows)); });
    took = SecondsSince(start);
    EXPECT_EQ(outcome.code, -1) << outcome.text;
    if (outcome.code != -1) break;
  }
  return took;
}

// A fake server on loopback: it welcomes a client (offering Working frames when asked) and opens
// its directory, then answers each later request as `serve` says, on the accepted stream.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(net::Stream&)> serve) {
    const os::Status listening = os::Env::Default()->Listen("127.0.0.1", 0, &listener_);
    if (!listening.ok()) throw std::runtime_error("cannot listen: " + listening.message());
    thread_ = std::thread([this, serve] {
      std::unique_ptr<os::Socket> socket;
      while (socket == nullptr && !stopping_.load()) {
        listener_->Accept(100, &socket).IgnoreError();
      }
      if (socket == nullptr) return;
      net::SocketStream stream(std::move(socket));
      stream.SetTimeout(10000);
      try {
        net::Frame frame;
        net::ReadFrame(stream, &frame);
        const auto hello = net::DecodeMessage<net::Hello>(frame);
        net::Welcome welcome;
        if (hello.wait_ms.has_value()) welcome.keep_alive_ms = *hello.wait_ms / 3;
        net::WriteMessage(stream, welcome);
        net::ReadFrame(stream, &frame);  // the open
        net::WriteMessage(stream, net::Done{});
        serve(stream);
        // Then silent until the client goes or the test ends.
        while (!stopping_.load() && !stream.WaitReadable(100)) {
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~FakeServer() {
    stopping_.store(true);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  std::unique_ptr<os::Listener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(ServerLinkTest, AServerSilentPastTheWaitLosesTheConnectionAndWorkingFramesKeepItUp) {
  // Long enough that a call that does not wait again is told apart from one that does on a
  // loaded machine.
  const WaitSetting wait("2");
  TempDir dir;
  const struct {
    const char* id;
    int working_frames;  // sent 300 ms apart before the answer
    bool answers;
  } cases[] = {
      {"silent after the request", 0, false},
      {"Working frames for longer than the wait, then the answer", 10, true},
      {"Working frames, then silent", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeServer server([&c](net::Stream& stream) {
      net::Frame request;
      net::ReadFrame(stream, &request);
      for (int i = 0; i < c.working_frames; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        net::WriteMessage(stream, net::Working{});
      }
      if (c.answers) net::WriteMessage(stream, net::Done{});
    });
    setenv(kServerVariable, server.address().c_str(), 1);
    std::unique_ptr<Session> session = DbConnect(dir.path(), kServerRemote);
    const auto start = Clock::now();
    const Outcome outcome = Try([&] { session->Execute("UPDATE t SET n = n + 1"); });
    const double took = SecondsSince(start);
    if (c.answers) {
      EXPECT_EQ(outcome.code, -1) << outcome.text;
      EXPECT_GT(took, 2.5);
      continue;
    }
    EXPECT_EQ(outcome.code, kErrConnectionLost);
    EXPECT_NE(outcome.text.find("no answer from " + server.address() +
                                " within 2 s while waiting for the result of a statement"),
              std::string::npos)
        << outcome.text;
    // The wait counts from the last frame; a loaded machine may add a little, never a lot.
    EXPECT_LT(took, c.working_frames * 0.3 + 2 + 5);
    // Lost stays lost, without another wait.
    const auto again = Clock::now();
    EXPECT_EQ(Try([&] { session->Execute("SELECT 1"); }).code, kErrConnectionLost);
    EXPECT_LT(SecondsSince(again), 1.5);
  }
  unsetenv(kServerVariable);
}

// A query and its conversion sent in one write: a server that answers the query and then goes
// silent, or goes, loses the connection naming what was awaited; the result set the query opened
// is the caller's, as after an Open.
TEST(ServerLinkTest, AServerLostBetweenAQuerysAnswerAndItsConversionsIsReportedSo) {
  const WaitSetting wait("1");
  TempDir dir;
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the server closes" : "the server is silent");
    std::mutex mutex;
    std::vector<net::FrameType> requests;  // guarded by mutex
    FakeServer server([&](net::Stream& stream) {
      net::Frame frame;
      for (int i = 0; i < 2 && net::ReadFrame(stream, &frame); ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(frame.type);
      }
      net::WriteMessage(stream, net::ResultOpened{4});
      if (closes) throw std::runtime_error("gone");
    });
    setenv(kServerVariable, server.address().c_str(), 1);
    std::unique_ptr<Session> session = DbConnect(dir.path(), kServerRemote);
    std::unique_ptr<ResultSet> result;
    const Outcome outcome =
        Try([&] { session->OpenAndConvert("SELECT 1", dir.path() + "/R.DBF", &result); });
    EXPECT_EQ(outcome.code, kErrConnectionLost);
    if (!closes) {
      EXPECT_NE(outcome.text.find("within 1 s while waiting for the conversion of a result set"),
                std::string::npos)
          << outcome.text;
    }
    EXPECT_NE(result, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(requests,
              (std::vector<net::FrameType>{net::FrameType::kOpenResult, net::FrameType::kConvert}));
    result.reset();
    EXPECT_EQ(Try([&] { session->Execute("SELECT 1"); }).code, kErrConnectionLost);
  }
  unsetenv(kServerVariable);
}

// Batches of a load in flight: a server that goes before it has answered them all fails the
// load for the oldest batch unanswered, with 5004, and one that refused a batch before it went
// is told as that refusal, naming the batch's own row, however many were sent behind it.
TEST(ServerLinkTest, AServerLostWithBatchesInFlightFailsTheOldestUnanswered) {
  TempDir dir;
  const struct {
    const char* id;
    bool refuses;  // the second batch's second row
  } cases[] = {{"gone after answering the first", false}, {"refuses the second, then gone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeServer server([&c](net::Stream& stream) {
      net::Frame frame;
      net::ReadFrame(stream, &frame);  // the load's start
      net::WriteMessage(stream, net::Done{});
      // Every batch the client sends before it reads the second answer, so the close is clean.
      for (size_t i = 0; i < TableLoad::kMaxBatchesAhead + 2; ++i) {
        if (!net::ReadFrame(stream, &frame)) return;
        if (net::DecodeMessage<net::LoadRows>(frame).rows != 3) return;
        if (i == 0) net::WriteMessage(stream, net::RowsLoaded{});
        if (i == 1 && c.refuses) {
          net::WriteMessage(stream,
                            net::RowsLoaded{2, kErrValueDoesNotFit, "a value does not fit"});
        }
      }
      throw std::runtime_error("gone");
    });
    setenv(kServerVariable, server.address().c_str(), 1);
    std::unique_ptr<Session> session = DbConnect(dir.path(), kServerRemote);
    std::unique_ptr<TableLoad> load = session->BeginLoad("CREATE TABLE t (a INTEGER)");
    LoadRows rows;
    for (int i = 0; i < 3; ++i) rows.AddInteger(i), rows.EndRow();
    uint64_t failed = 0;
    std::exception_ptr error;
    try {
      for (int i = 0; i < 10; ++i) load->AddAhead(rows);
      load->Settle();
      ADD_FAILURE() << "the load went on";
    } catch (const BatchFailed& e) {
      failed = e.batch();
      error = e.error();
    }
    EXPECT_EQ(failed, 1u);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const RowRefused& e) {
      EXPECT_TRUE(c.refuses);
      EXPECT_EQ(e.row(), 1u);
      EXPECT_STREQ(e.what(), "Error 6004: a value does not fit");
    } catch (const EngineError& e) {
      EXPECT_FALSE(c.refuses);
      EXPECT_EQ(e.code(), kErrConnectionLost);
      EXPECT_NE(std::string(e.what()).find("the connection to the server at " + server.address() +
                                           " was lost"),
                std::string::npos)
          << e.what();
    }
    load.reset();  // what was sent behind is passed over, or the connection is found lost
    EXPECT_EQ(Try([&] { session->Execute("SELECT 1"); }).code, kErrConnectionLost);
  }
  unsetenv(kServerVariable);
}

// A server of protocol version 1 refuses the hello of this version and closes; the client
// connects again in version 1, and its session works but for table loads, which are refused
// plainly: a query and its conversion go as two requests, the conversion naming the result set.
TEST(ServerLinkTest, AServerOfTheOlderVersionIsSpokenToInItsOwnAndRefusesLoadsPlainly) {
  TempDir dir;
  std::unique_ptr<os::Listener> listener;
  ASSERT_TRUE(os::Env::Default()->Listen("127.0.0.1", 0, &listener).ok());
  std::vector<uint16_t> hellos;
  std::vector<uint32_t> converted_ids;
  std::thread server([&] {
    for (int connection = 0; connection < 2; ++connection) {
      std::unique_ptr<os::Socket> socket;
      for (int i = 0; i < 100 && socket == nullptr; ++i)
        listener->Accept(100, &socket).IgnoreError();
      if (socket == nullptr) return;
      net::SocketStream stream(std::move(socket));
      stream.SetTimeout(10000);
      try {
        net::Frame frame;
        net::ReadFrame(stream, &frame);
        const auto hello = net::DecodeMessage<net::Hello>(frame);
        hellos.push_back(hello.version);
        if (hello.version != 1) {
          net::WriteMessage(
              stream, net::Failure{kErrNoServer, "the server speaks protocol version 1, not " +
                                                     std::to_string(hello.version)});
          continue;
        }
        net::Welcome welcome;
        welcome.version = 1;
        net::WriteMessage(stream, welcome);
        while (net::ReadFrame(stream, &frame) && frame.type != net::FrameType::kClose) {
          if (frame.type == net::FrameType::kOpenResult) {
            net::WriteMessage(stream, net::ResultOpened{7});
          } else if (frame.type == net::FrameType::kConvert) {
            const auto convert = net::DecodeMessage<net::Convert>(frame);
            converted_ids.push_back(convert.result_id);
            net::WriteMessage(stream, net::Converted{convert.path + ".written", ""});
          } else {
            net::WriteMessage(stream, net::Done{});  // the open, the statement, the close
          }
        }
        net::WriteMessage(stream, net::Done{});
      } catch (const std::exception&) {
      }
    }
  });
  setenv(kServerVariable, ("127.0.0.1:" + std::to_string(listener->port())).c_str(), 1);
  {
    std::unique_ptr<Session> session = DbConnect(dir.path(), kServerRemote);
    EXPECT_EQ(Try([&] { session->Execute("UPDATE t SET n = 1"); }).code, -1);
    std::unique_ptr<ResultSet> result;
    const ConvertedTable written = session->OpenAndConvert("SELECT 1", "R.DBF", &result);
    EXPECT_EQ(written.table_path, "R.DBF.written");
    EXPECT_NE(result, nullptr);
    const Outcome load = Try([&] { session->BeginLoad("CREATE TABLE t (a INTEGER)"); });
    EXPECT_EQ(load.code, kErrNoServer);
    EXPECT_NE(load.text.find("speaks protocol version 1, which has no table loads"),
              std::string::npos)
        << load.text;
  }
  server.join();
  EXPECT_EQ(hellos, (std::vector<uint16_t>{net::kProtocolVersion, 1}));
  EXPECT_EQ(converted_ids, std::vector<uint32_t>{7});
  unsetenv(kServerVariable);
}

TEST(ServerLinkTest, TheWaitSettingIsCheckedBeforeAServerIsTried) {
  TempDir dir;
  for (const char* bad : {"0", "abc", "3601", "-5", "1.5"}) {
    SCOPED_TRACE(bad);
    const WaitSetting wait(bad);
    const Outcome outcome = Try([&] { DbConnect(dir.path(), kServerRemote); });
    EXPECT_EQ(outcome.code, kErrNoServer);
    EXPECT_NE(outcome.text.find(std::string("QUILBREX_SERVER_TIMEOUT is \"") + bad +
                                "\", not a whole number of seconds from 1 to 3600"),
              std::string::npos)
        << outcome.text;
  }
}

TEST(ServerLinkTest, AStatementLongerThanTheWaitCompletesOnTheRealServer) {
  const WaitSetting wait("1");
  TempDir dir;
  // No time limit on the server: the statement runs as long as this machine takes for it.
  test::ServerProcess server(
      {"--share", dir.path() + "=" + dir.path(), "--statement-timeout", "0"});
  setenv(kServerVariable, server.address().c_str(), 1);
  std::unique_ptr<Session> session = DbConnect(dir.path(), kServerRemote);
  EXPECT_GT(OutlastTheWait(*session, 1.0, 12000000), 1.0) << "no statement outlasted the wait";
  unsetenv(kServerVariable);
}

// Runs a shell command; true when it exited 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Starts `command` under sh in a process group of its own (its id is the returned one), its
// output going to `output_path`.
pid_t SpawnGroup(const std::string& command, const std::string& output_path) {
  std::string sh = "/bin/sh", c = "-c", text = command;
  char* argv[] = {sh.data(), c.data(), text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// The bound a cut link is reported within: the wait of the settings and a margin for a loaded
// machine.
constexpr double kWaitS = 3;
constexpr double kMarginS = 7;

// Two network namespaces of the test's own, a server's and a client's, joined by a veth pair with
// addresses of a private range that exist only inside them; qbxd runs in the server's. The link
// can be cut (nftables drops the server port's packets on the server's end of the pair) or
// slowed (the pair replaced by two bridges joined through a VDE hub and a wire filter that
// delays every frame). Everything is torn down at the end, whatever happened.
class ServerNetnsTest : public ::testing::Test {
 protected:
  static constexpr const char* kServerAddress = "10.231.0.1";
  static constexpr const char* kClientAddress = "10.231.0.2";
  static constexpr const char* kPort = "6470";

  ServerNetnsTest()
      : id_(std::to_string(getpid())),
        server_ns_("qbxs" + id_),
        client_ns_("qbxc" + id_),
        server_link_("qbxvs" + id_),
        client_link_("qbxvc" + id_),
        data_(dir_ / "data"),
        out_(dir_ / "out") {}

  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "this test makes network namespaces (ip netns add) and nftables "
                                "rules, which needs root: run it as root, as CI does";
    mkdir(data_.c_str(), 0755);
    mkdir(out_.c_str(), 0755);
    ASSERT_TRUE(Shell("ip netns add " + server_ns_ + " && ip netns add " + client_ns_ +
                      " && ip -n " + server_ns_ + " link set lo up && ip -n " + client_ns_ +
                      " link set lo up"));
    made_ = true;
  }

  void TearDown() override {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
    }
    for (pid_t group : helpers_) {
      kill(-group, SIGKILL);
      waitpid(group, nullptr, 0);
    }
    if (made_) {
      Shell("ip netns del " + server_ns_ + " 2>/dev/null; ip netns del " + client_ns_ +
            " 2>/dev/null; ip netns del qbxm" + id_ + " 2>/dev/null");
    }
    unsetenv(kServerVariable);
    unsetenv(kServerKeyFileVariable);
  }

  // The two namespaces joined directly.
  void Join() {
    ASSERT_TRUE(Shell("ip link add " + server_link_ + " netns " + server_ns_ +
                      " type veth peer name " + client_link_ + " netns " + client_ns_));
    Address();
  }

  // The two namespaces joined through a third, in which a VDE hub and a wire filter delay every
  // frame by `delay_ms` each way.
  void JoinDelayed(int delay_ms) {
    const std::string middle = "qbxm" + id_;
    const std::string m = "ip -n " + middle + " ";
    ASSERT_TRUE(Shell("ip netns add " + middle + " && " + m + "link set lo up"));
    ASSERT_TRUE(Shell("ip link add " + server_link_ + " netns " + server_ns_ +
                      " type veth peer name qbxms" + id_ + " netns " + middle + " && ip link add " +
                      client_link_ + " netns " + client_ns_ + " type veth peer name qbxmc" + id_ +
                      " netns " + middle));
    ASSERT_TRUE(Shell(
        m + "tuntap add qbxta" + id_ + " mode tap && " + m + "tuntap add qbxtb" + id_ +
        " mode tap && " + m + "link add qbxba" + id_ + " type bridge && " + m + "link add qbxbb" +
        id_ + " type bridge && " + m + "link set qbxms" + id_ + " master qbxba" + id_ + " && " + m +
        "link set qbxta" + id_ + " master qbxba" + id_ + " && " + m + "link set qbxmc" + id_ +
        " master qbxbb" + id_ + " && " + m + "link set qbxtb" + id_ + " master qbxbb" + id_));
    for (const char* link : {"qbxms", "qbxmc", "qbxta", "qbxtb", "qbxba", "qbxbb"}) {
      ASSERT_TRUE(Shell(m + "link set " + std::string(link) + id_ + " up"));
    }
    const std::string vde = dir_ / "vde";
    const std::string exec = "ip netns exec " + middle + " ";
    // Both read a console on their standard input: an endless pipe keeps them going. Each runs
    // in a process group of its own, ended whole at the end.
    helpers_.push_back(SpawnGroup("exec ip netns exec " + middle +
                                      " sh -c 'sleep infinity | vde_switch --hub --tap qbxta" +
                                      id_ + " --sock " + vde + "'",
                                  dir_ / "vde_switch.log"));
    ASSERT_TRUE(WaitUntil(10, [&] { return test::Exists(vde + "/ctl"); }))
        << test::ReadFile(dir_ / "vde_switch.log");
    helpers_.push_back(
        SpawnGroup("exec ip netns exec " + middle + " sh -c 'sleep infinity | wirefilter -v " +
                       vde + ":tap://qbxtb" + id_ + " -d " + std::to_string(delay_ms) + "'",
                   dir_ / "wirefilter.log"));
    Address();
  }

  void Address() {
    ASSERT_TRUE(Shell("ip -n " + server_ns_ + " addr add " + kServerAddress + "/30 dev " +
                      server_link_ + " && ip -n " + server_ns_ + " link set " + server_link_ +
                      " up && ip -n " + client_ns_ + " addr add " + kClientAddress + "/30 dev " +
                      client_link_ + " && ip -n " + client_ns_ + " link set " + client_link_ +
                      " up"));
  }

  // Starts qbxd in the server's namespace, sharing the test's directory as itself, with a key
  // (it listens on an address other than loopback), and points the client's settings at it.
  void StartServer() {
    const std::string key = dir_ / "key";
    test::WriteFile(key, "a key of this test only, long enough for the server\n");
    chmod(key.c_str(), 0600);
    log_ = dir_ / "qbxd.log";
    server_pid_ = test::Spawn(
        {"/usr/sbin/ip", "netns", "exec", server_ns_, QBX_SERVER_PATH, "--listen",
         std::string(kServerAddress) + ":" + kPort, "--share", dir_.path() + "=" + dir_.path(),
         "--key-file", key, "--statement-timeout", "0"},
        log_);
    ASSERT_TRUE(WaitUntil(10, [&] {
      return test::ReadFile(log_).find("listening on") != std::string::npos;
    })) << test::ReadFile(log_);
    setenv(kServerVariable, (std::string(kServerAddress) + ":" + kPort).c_str(), 1);
    setenv(kServerKeyFileVariable, key.c_str(), 1);
  }

  // Runs `run` on a thread that has entered namespace `ns`: the sockets it makes are that
  // namespace's, whichever thread uses them later.
  static void InNamespace(const std::string& ns, const std::function<void()>& run) {
    std::exception_ptr raised;
    std::thread thread([&] {
      const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter network namespace " << ns;
      } else {
        try {
          run();
        } catch (...) {
          raised = std::current_exception();
        }
      }
      if (fd >= 0) close(fd);
    });
    thread.join();
    if (raised) std::rethrow_exception(raised);
  }

  std::unique_ptr<Session> ConnectFrom(const std::string& ns) {
    std::unique_ptr<Session> session;
    InNamespace(ns, [&] { session = DbConnect(data_, kServerRemote); });
    return session;
  }

  // Drops every packet of the server's port on the server's end of the link, both ways.
  Clock::time_point Cut() {
    EXPECT_TRUE(Shell("ip netns exec " + server_ns_ +
                      " nft 'add table inet qbxcut; add chain inet qbxcut in { type filter hook "
                      "input priority 0; }; add chain inet qbxcut out { type filter hook output "
                      "priority 0; }; add rule inet qbxcut in iifname " +
                      server_link_ + " tcp dport " + kPort +
                      " drop; add rule inet qbxcut out oifname " + server_link_ + " tcp sport " +
                      kPort + " drop'"));
    return Clock::now();
  }

  // Runs `operation` on a thread and returns when it has, with what it threw and when.
  struct Running {
    ~Running() {
      if (thread.joinable()) thread.join();
    }
    std::thread thread;
    Outcome outcome;
    Clock::time_point ended;
    std::atomic<bool> done{false};
  };
  static void Start(Running* running, std::function<void()> operation) {
    running->thread = std::thread([running, operation] {
      running->outcome = Try(operation);
      running->ended = Clock::now();
      running->done.store(true);
    });
  }

  // Runs `operation` (a request to the server), cuts the link once the server is at work on it
  // (it spends CPU time), and checks that the operation fails with 5004 naming what it waited
  // for, within the wait and a margin.
  void CutWhileRunning(std::function<void()> operation, const std::string& awaited) {
    const long long before = CpuTicks(server_pid_);
    Running running;
    Start(&running, std::move(operation));
    ASSERT_TRUE(WaitUntil(60, [&] { return CpuTicks(server_pid_) > before + 30; }));
    ASSERT_FALSE(running.done.load()) << running.outcome.text;
    const auto cut = Cut();
    running.thread.join();
    const double took = std::chrono::duration<double>(running.ended - cut).count();
    EXPECT_EQ(running.outcome.code, kErrConnectionLost);
    EXPECT_NE(running.outcome.text.find(std::string("no answer from ") + kServerAddress + ":" +
                                        kPort + " within 3 s while waiting for " + awaited),
              std::string::npos)
        << running.outcome.text;
    EXPECT_LT(took, kWaitS + kMarginS);
  }

  const std::string id_, server_ns_, client_ns_, server_link_, client_link_;
  TempDir dir_;
  const std::string data_, out_;
  std::string log_;
  pid_t server_pid_ = -1;
  std::vector<pid_t> helpers_;
  bool made_ = false;
};

TEST_F(ServerNetnsTest, ALinkCutMidStatementIsReportedWithinTheWait) {
  const WaitSetting wait("3");
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Session> session = ConnectFrom(client_ns_);
  ASSERT_NE(session, nullptr);
  ASSERT_NO_FATAL_FAILURE(CutWhileRunning([&] { session->Execute(LongStatement(40000000)); },
                                          "the result of a statement"));
}

TEST_F(ServerNetnsTest, ALinkCutMidConversionIsReportedAndTheServerRemovesItsFiles) {
  const WaitSetting wait("3");
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Session> session = ConnectFrom(client_ns_);
  ASSERT_NE(session, nullptr);
  // Few rows written, many computed: the conversion runs for seconds, its files small.
  std::unique_ptr<ResultSet> result = session->Open(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 15000000) "
      "SELECT x AS n FROM c WHERE x % 1000 = 0");
  ASSERT_NE(result, nullptr);
  ASSERT_NO_FATAL_FAILURE(
      CutWhileRunning([&] { session->ConvertTable(*result, out_ + "/RESULT.DBF"); },
                      "the conversion of a result set to a table"));
  result.reset();
  session.reset();
  // The server finds the client gone within its wait, when the system gives the link up, stops
  // the conversion and removes the files nobody will move.
  EXPECT_TRUE(WaitUntil(120, [&] {
    return test::ReadFile(log_).find(std::string("disconnect ") + kClientAddress) !=
               std::string::npos &&
           FilesIn(out_).empty();
  })) << test::ReadFile(log_);
}

TEST_F(ServerNetnsTest, AClientGoneSilentIsDroppedAndItsTransactionRolledBack) {
  const WaitSetting wait("3");
  ASSERT_NO_FATAL_FAILURE(Join());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Session> silent = ConnectFrom(client_ns_);
  ASSERT_NE(silent, nullptr);
  silent->Execute("CREATE TABLE items(n INTEGER)");
  silent->Execute("BEGIN");
  silent->Execute("INSERT INTO items VALUES (1)");
  const auto cut = Cut();
  // Another client, beside the server, can write the table once the silent one is dropped.
  std::unique_ptr<Session> other = ConnectFrom(server_ns_);
  ASSERT_NE(other, nullptr);
  Outcome outcome;
  ASSERT_TRUE(WaitUntil(60, [&] {
    outcome = Try([&] { other->Execute("INSERT INTO items VALUES (2)"); });
    return outcome.code == -1;
  })) << outcome.text;
  const double took = SecondsSince(cut);
  EXPECT_LT(took, kWaitS + 5 + kMarginS);  // the dropping, and one lock wait of the other
  other.reset();
  EXPECT_NE(test::ReadFile(log_).find(std::string("disconnect ") + kClientAddress),
            std::string::npos)
      << test::ReadFile(log_);
  LocalSession local(data_);
  auto cursor = local.OpenCursor("SELECT sum(n = 1), sum(n = 2) FROM items");
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(cursor->Get(0).integer, 0) << "the silent client's insert was not rolled back";
  EXPECT_EQ(cursor->Get(1).integer, 1);
}

TEST_F(ServerNetnsTest, ALongStatementCompletesOverASlowButLiveLink) {
  const WaitSetting wait("3");
  ASSERT_NO_FATAL_FAILURE(JoinDelayed(400));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  std::unique_ptr<Session> session;
  // The first frames through a new hub may take a moment: the connect is retried.
  ASSERT_TRUE(WaitUntil(30, [&] {
    Try([&] { session = ConnectFrom(client_ns_); });
    return session != nullptr;
  }));
  // Every answer comes a round trip of the filter's delay late.
  const auto trip = Clock::now();
  session->Execute("SELECT 1");
  EXPECT_GT(SecondsSince(trip), 0.7);
  EXPECT_GT(OutlastTheWait(*session, kWaitS, 20000000), kWaitS)
      << "no statement outlasted the wait";
}

}  // namespace
}  // namespace qbx::engine
