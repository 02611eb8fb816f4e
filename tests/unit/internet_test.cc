// The Internet server type against a real qbxd listening for TLS on loopback, with certificates
// made by openssl for each run: sessions inside TLS, certificates the client must refuse (each
// failure named, the next type tried), plain-text clients dropped, and the listener's key rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "engine/errors.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "library/quilbrexAds.h"
#include "net/messages.h"
#include "net/protocol.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using test::Failure;
using test::ServerProcess;
using test::TempDir;

// A data directory shared by a qbxd whose TLS listener presents the certificate `name`.pem.
class InternetTest : public ::testing::Test {
 protected:
  // The caller supplies the extension, since a certificate and its key share one base name.
  static std::string Cert(const std::string& name) { return test::TestCertificates() + "/" + name; }

  // Both paths derive from dir_, which is declared first and so is already built. The client knows
  // the directory by a symlink and the server by its real path, so a server log line naming data_
  // shows that the share mapping was applied, while the local engine can still reach the same
  // files through client_.
  InternetTest() : data_(dir_ / "data"), client_(dir_ / "client") {
    mkdir(data_.c_str(), 0755);
    symlink(data_.c_str(), client_.c_str());
    // A key file inherited from the environment would alter the key test, which needs its first
    // connection to have none.
    unsetenv(kServerKeyFileVariable);
    setenv(kServerVariable, "127.0.0.1:1", 1);  // the remote type refused
    setenv(kInternetCaVariable, Cert("ca.pem").c_str(), 1);
  }
  // The environment belongs to the whole process, so settings left here would leak into later
  // tests.
  ~InternetTest() override {
    unsetenv(kInternetServerVariable);
    unsetenv(kInternetCaVariable);
    unsetenv(kServerVariable);
  }

  // Starts qbxd with a TLS listener (and a plain one) presenting `cert`, and points the Internet
  // type at it by the name `host`.
  void Start(const std::string& cert = "localhost", std::vector<std::string> args = {},
             const std::string& host = "localhost") {
    // Port 0 lets the system pick free ports, so the real one has to be read back after the start.
    // The caller's own options stay in front.
    args.insert(args.end(), {"--share", client_ + "=" + data_, "--listen", "127.0.0.1:0",
                             "--listen-tls", "127.0.0.1:0", "--tls-cert", Cert(cert + ".pem"),
                             "--tls-key", Cert(cert + ".key")});
    // On a repeated call the new server is started before the old one is destroyed, which works
    // because neither asks for a fixed port.
    server_ = std::make_unique<ServerProcess>(args);
    // The host part is what the certificate is checked against, and the full string is kept
    // because error messages quote it.
    internet_ = host + ":" + Port(server_->tls_address());
    setenv(kInternetServerVariable, internet_.c_str(), 1);
  }
  static std::string Port(const std::string& address) {
    return address.substr(address.rfind(':') + 1);
  }

  // Members are destroyed in reverse order, so server_ goes before the directory it serves.
  TempDir dir_;
  std::string data_, client_, internet_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(InternetTest, TheExportsWorkInsideTlsAndALostServerIsNamed) {
  Start();
  test::MessageLog log;
  SetAllServerTypes(1);
  ASSERT_EQ(InitDB(client_.c_str(), 0), 103) << log.Take();
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER, note MEMO)"), 1) << getLastErrorDB();
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1, 'a memo')"), 1) << getLastErrorDB();
  char file_name[32] = "RESULT.DBF";
  TempDir out;
  EXPECT_EQ(SelectDB(0, "SELECT * FROM t", out.path().c_str(), file_name), 1) << getLastErrorDB();
  // The MEMO column is what calls for the FPT file, since a DBF table keeps memo text outside its
  // own records.
  EXPECT_TRUE(test::Exists(out / "RESULT.DBF") && test::Exists(out / "RESULT.FPT"));
  // The TLS listener served the session, not the local engine.
  const std::string server_log = server_->Log();
  EXPECT_NE(server_log.find("(TLS)"), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("opened " + data_), std::string::npos) << server_log;
  // SIGKILL gives the server no chance to say goodbye, and waiting for it ensures the process is
  // gone before the next statement is sent.
  server_->Signal(SIGKILL);
  server_->Wait();
  EXPECT_EQ(ExecDB(0, "SELECT * FROM t"), -1);
  EXPECT_NE(std::string(getLastErrorDB())
                .find("Error 5004: the connection to the server at " + internet_ + " was lost"),
            std::string::npos)
      << getLastErrorDB();
  // Closing must still succeed although the server behind the session is dead.
  EXPECT_EQ(CloseDB(), 1);
  InitDll(0);
}

// A client killed while the server runs its statement inside TLS, in a transaction: the server
// finds the connection closed beneath TLS at once, stops the statement and rolls the transaction
// back, rather than running on for nobody.
TEST_F(InternetTest, TheStatementOfAKilledClientStopsAndIsRolledBack) {
  Start();
  {
    auto session = DbConnect(client_, kServerInternet);
    session->Execute("CREATE TABLE t (n INTEGER)");
    session->Execute("INSERT INTO t VALUES (1)");
  }
  // Taken after the setup statements, so the growth measured below comes from the child's work.
  const long long idle = test::CpuTicks(server_->pid());
  const pid_t child = fork();
  if (child == 0) {
    try {
      auto session = DbConnect(client_, kServerInternet);
      session->Execute("BEGIN");
      session->Execute("UPDATE t SET n = 2");
      // The recursion has no limit and count(*) needs every row, so this statement cannot finish
      // by itself. The update to 2 before it is still uncommitted.
      session->Execute(
          "UPDATE t SET n = 3 WHERE (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
          "FROM c) SELECT count(*) FROM c) > 0");
    } catch (...) {
    }
    // Leaves without the exit handlers copied from the parent, and keeps the child from running on
    // into the assertions below.
    _exit(0);
  }
  // The server's engine at work on the statement: a third of a second of CPU time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // At 100 ticks a second, 30 ticks are 0.3 seconds. The deadline keeps a stalled server from
  // hanging the test.
  while (test::CpuTicks(server_->pid()) < idle + 30 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  test::WaitFor(child);
  auto disconnects = [&] { return test::Occurrences(server_->Log(), " disconnect "); };
  const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two are expected: one from the setup session and one from the killed child.
  while (disconnects() < 2 && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(disconnects(), 2u) << server_->Log();
  // Reads the data directly, once the server has logged the end of the child's session. A value of
  // 2 or 3 would mean that part of the transaction survived.
  LocalSession local(data_);
  auto cursor = local.OpenCursor("SELECT n FROM t");
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(cursor->Get(0).integer, 1);
}

TEST_F(InternetTest, RefusedServersFailTheTypeWithTheAddressAndTheReason) {
  const struct {
    const char* id;
    const char* cert;
    // Both spellings used here reach the same loopback listener, so only the match with the
    // certificate differs.
    const char* host;
    const char* ca;  // null: no CA setting
    const char* reason;
  } cases[] = {
      {"untrusted", "other_ca_localhost", "localhost", "ca.pem", "(untrusted certificate)"},
      {"wrong host name", "elsewhere", "localhost", "ca.pem", "(host name mismatch)"},
      {"expired", "expired", "localhost", "ca.pem", "has expired"},
      {"an address is not a host name", "localhost", "127.0.0.1", "ca.pem", "(host name mismatch)"},
      {"CA of another server", "localhost", "localhost", "other_ca.pem", "(untrusted"},
      {"no CA setting", "localhost", "localhost", nullptr,
       "not tried, no CA file set in QUILBREX_INTERNET_CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each row gets its own server, so the log examined at the end of the pass holds nothing from
    // earlier rows.
    Start(c.cert, {}, c.host);
    if (c.ca == nullptr) {
      unsetenv(kInternetCaVariable);
    } else {
      setenv(kInternetCaVariable, Cert(c.ca).c_str(), 1);
    }
    const std::string failure = Failure([&] { DbConnect(client_, kServerInternet); });
    EXPECT_NE(failure.find("Error 5003"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Internet server at " + internet_ + ": "), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    // The next type serves.
    EXPECT_NO_THROW(DbConnect(client_, kServerInternet | kServerLocal)->Execute("SELECT 1"));
    // Checked after both attempts: the refused one opened no data on the server, and the fallback
    // was served locally.
    EXPECT_EQ(server_->Log().find("opened "), std::string::npos) << server_->Log();
  }
  // The last row also left the CA setting unset, yet the message must name the missing address.
  unsetenv(kInternetServerVariable);
  EXPECT_NE(Failure([&] {
              DbConnect(client_, kServerInternet);
            }).find("Internet server: not tried, no address set in QUILBREX_INTERNET_SERVER"),
            std::string::npos);
}

TEST_F(InternetTest, PlainTextOnEitherPortIsDroppedWhileOthersAreServed) {
  Start("localhost", {"--hello-timeout", "1"});
  // Opened before the bad clients and used again after them, to show that dropping them disturbs
  // nobody else.
  auto steady = DbConnect(client_, kServerInternet);
  steady->Execute("CREATE TABLE t (id INTEGER)");
  // A well-formed hello, so the missing TLS is the only reason to drop it.
  const std::string hello = net::EncodeMessage(net::Hello{});
  EXPECT_TRUE(test::ServerClosesAfter(server_->tls_address(), hello));
  EXPECT_TRUE(test::ServerClosesAfter(server_->tls_address(), ""));  // silent: the hello timeout
  EXPECT_NO_THROW(steady->Execute("INSERT INTO t VALUES (1)"));
  EXPECT_NE(server_->Log().find("the client spoke plain text, not TLS"), std::string::npos)
      << server_->Log();
  // The Internet type pointed at the plain port: the server drops the handshake it cannot read.
  setenv(kInternetServerVariable, ("localhost:" + Port(server_->address())).c_str(), 1);
  const std::string plain = Failure([&] { DbConnect(client_, kServerInternet); });
  // The message gives the numeric address, although the setting says localhost.
  EXPECT_NE(plain.find("TLS connection to " + server_->address() + " failed: "), std::string::npos)
      << plain;
  EXPECT_NO_THROW(steady->Execute("INSERT INTO t VALUES (2)"));
}

TEST_F(InternetTest, ANonLoopbackTlsListenerNeedsTheKeyAndClientsProveIt) {
  const std::string key = dir_ / "server.key";
  test::WriteFile(key, std::string(40, 'k') + "\n");
  chmod(key.c_str(), 0600);
  const std::string open_key = dir_ / "open_tls.key";
  test::WriteFile(open_key, test::ReadFile(Cert("localhost.key")));
  // The same key as the good one, so only its file mode can cause the refusal.
  chmod(open_key.c_str(), 0644);
  const std::string share = client_ + "=" + data_;
  // Shared by the cases below. It leaves out --tls-key so that one case can omit it.
  const std::vector<std::string> tls = {"--listen-tls", "0.0.0.0:0", "--tls-cert",
                                        Cert("localhost.pem")};
  const struct {
    const char* id;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"no key", {"--tls-key", Cert("localhost.key")}, "refusing to listen for TLS on 0.0.0.0:"},
      {"TLS key readable by others",
       {"--tls-key", open_key, "--key-file", key},
       "refusing the key file"},
      {"no TLS key", {"--key-file", key}, "go together"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--share", share};
    args.insert(args.end(), tls.begin(), tls.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string log;
    // The server must exit with status 2 instead of staying up to listen.
    EXPECT_EQ(test::RunServerCommand(args, &log), 2) << c.id;
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.id << ": " << log;
  }
  // Built directly because Start would add a plain listener and bind to loopback.
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
      "--share", share, "--listen-tls", "0.0.0.0:0", "--tls-cert", Cert("localhost.pem"),
      "--tls-key", Cert("localhost.key"), "--key-file", key});
  EXPECT_EQ(server_->Log().find("listening on "), std::string::npos) << "no plain listener";
  setenv(kInternetServerVariable, ("localhost:" + Port(server_->tls_address())).c_str(), 1);
  EXPECT_NE(Failure([&] { DbConnect(client_, kServerInternet); }).find("asks for a key"),
            std::string::npos);
  // Client and server now read the same key file.
  setenv(kServerKeyFileVariable, key.c_str(), 1);
  EXPECT_NO_THROW(DbConnect(client_, kServerInternet)->Execute("SELECT 1"));
  // The fixture's destructor does not clear this variable.
  unsetenv(kServerKeyFileVariable);
}

}  // namespace
}  // namespace qbx::engine
