// qbxd as a real process on a loopback port, driven through the engine's remote session and the
// exports: the library's operations through a share, authentication, confinement to the shares,
// many clients writing one table, and clients or the server going away in the middle of things.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "engine/errors.h"
#include "engine/local/cursor.h"
#include "engine/local/local_session.h"
#include "engine/remote/remote_session.h"
#include "library/quilbrexAds.h"
#include "net/auth.h"
#include "net/messages.h"
#include "net/socket_stream.h"
#include "os/ascii.h"
#include "os/env.h"
#include "os/os.h"
#include "server/connection.h"
#include "server/keep_alive.h"
#include "tests/unit/data_check.h"
#include "tests/unit/stream_pair.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using test::Failure;
using test::ServerProcess;
using test::TempDir;

// A data directory served by a qbxd whose one share maps CLIENT (a folder of its own, a link to
// the data directory, as a client's mount of it would be) to DATA.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : data_(dir_ / "data"), client_(dir_ / "client"), out_(dir_ / "out") {
    mkdir(data_.c_str(), 0755);
    mkdir(out_.c_str(), 0755);
    symlink(data_.c_str(), client_.c_str());
  }

  void Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--share", client_ + "=" + data_});
    server_ = std::make_unique<ServerProcess>(args);
    setenv(kServerVariable, server_->address().c_str(), 1);
    unsetenv(kServerKeyFileVariable);
  }

  std::unique_ptr<Session> Connect(const std::string& path = "") {
    return DbConnect(path.empty() ? client_ : path, kServerRemote);
  }

  // A connection that speaks the protocol by hand: its hello and the opening of the share sent,
  // their answers read; null when the server cannot be reached.
  std::unique_ptr<net::Stream> RawSession() const {
    auto stream = test::ConnectFrom(server_->address());
    if (stream == nullptr) return nullptr;
    net::WriteMessage(*stream, net::Hello{});
    net::WriteMessage(*stream, net::Open{client_});
    net::Frame frame;
    for (int i = 0; i < 2; ++i) {
      if (!net::ReadFrame(*stream, &frame)) return nullptr;
    }
    return stream;
  }

  // The private files of the data directory (conversions, tables being built), but the sessions'.
  std::vector<std::string> PrivateFiles() const {
    std::vector<std::string> names;
    for (const std::string& name : test::ListFiles(data_)) {
      if (name[0] == os::kTemporaryPrefix && !test::IsSessionFile(name)) names.push_back(name);
    }
    return names;
  }

  // How many connections the server has logged as ended.
  size_t Disconnects() const { return test::Occurrences(server_->Log(), " disconnect "); }

  // Waits (at most 30 s) until `connections` have ended; a connection's files go before its end
  // is logged.
  bool WaitForDisconnects(size_t connections) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Disconnects() < connections && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Disconnects() == connections;
  }

  int64_t Counter() {
    LocalSession local(data_);
    auto cursor = local.OpenCursor("SELECT n FROM counter");
    EXPECT_TRUE(cursor->Next());
    return cursor->Get(0).integer;
  }

  TempDir dir_;
  std::string data_, client_, out_;
  std::unique_ptr<ServerProcess> server_;
};

std::string KeyFile(const TempDir& dir, const std::string& name, const std::string& key,
                    mode_t mode = 0600) {
  const std::string path = dir / name;
  test::WriteFile(path, key + "\n");
  chmod(path.c_str(), mode);
  return path;
}

// The rows of a query on the data directory, each "v|v|...", through a session of its own.
std::string Read(const std::string& dir, const std::string& sql) {
  LocalSession local(dir);
  std::unique_ptr<Cursor> cursor = local.OpenCursor(sql);
  std::string rows;
  while (cursor != nullptr && cursor->Next()) {
    if (!rows.empty()) rows += "\n";
    for (size_t i = 0; i < cursor->Columns().size(); ++i) {
      const Value v = cursor->Get(static_cast<int>(i));
      rows += i == 0 ? "" : "|";
      rows += v.kind == ValueKind::kNull      ? std::string("NULL")
              : v.kind == ValueKind::kInteger ? std::to_string(v.integer)
              : v.kind == ValueKind::kReal    ? std::to_string(v.real)
                                              : std::string(v.data, v.size);
    }
  }
  return rows;
}

// A table load stores typed values as an INSERT would (its checks refusing what does not fit,
// with the row that was refused), shows no table until it is finished, leaves nothing when it is
// abandoned, and never finishes over a table made meanwhile: locally and through the server.
TEST_F(ServerTest, TableLoadsStoreRowsAllOrNothingLocallyAndThroughTheServer) {
  Start();
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    const std::string t = remote ? "rt" : "lt";
    std::unique_ptr<Session> session = remote ? Connect() : std::make_unique<LocalSession>(data_);
    const std::string dir = remote ? client_ : data_;
    std::unique_ptr<TableLoad> load = session->BeginLoad(
        "CREATE TABLE " + t +
        " (id INTEGER, name CHAR(3), amount NUMERIC(6,2), d DOUBLE, ok LOGICAL, b BLOB, day DATE)");
    EXPECT_EQ(PrivateFiles().size(), 1u);
    EXPECT_NE(Failure([&] { Read(data_, "SELECT * FROM " + t); }).find("Error 6002"),
              std::string::npos);
    LoadRows rows;
    rows.AddInteger(1), rows.AddText("abc"), rows.AddNumber("12.50"), rows.AddReal(0.5);
    rows.AddInteger(1), rows.AddBlob(std::string("\0\1", 2)), rows.AddText("2024-02-29");
    rows.EndRow();
    for (int i = 0; i < 7; ++i) rows.AddNull();
    rows.EndRow();
    rows.AddNumber("-3"), rows.AddText(""), rows.AddNumber("7"), rows.AddNumber("1e3");
    rows.AddInteger(0), rows.AddBlob(""), rows.AddNull();
    rows.EndRow();
    load->Add(rows);
    load->Finish();
    load.reset();
    EXPECT_TRUE(PrivateFiles().empty());
    EXPECT_EQ(Read(data_,
                   "SELECT typeof(id), typeof(name), typeof(amount), typeof(d), "
                   "typeof(ok), typeof(b), typeof(day) FROM " +
                       t + " WHERE id = 1"),
              "integer|text|real|real|integer|blob|text");
    EXPECT_EQ(Read(data_, "SELECT id, name, amount, d, ok, length(b), day FROM " + t +
                              " ORDER BY id NULLS FIRST"),
              "NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"
              "-3||7|1000.000000|0|0|NULL\n"
              "1|abc|12.500000|0.500000|1|2|2024-02-29");

    // A row that does not fit: its index among the rows of the call, the text a statement gets;
    // abandoned, the load leaves nothing.
    load = session->BeginLoad("CREATE TABLE " + t + "2 (a CHAR(2) UNIQUE)");
    rows.Clear();
    for (const char* value : {"ok", "no", "ok"}) rows.AddText(value), rows.EndRow();
    try {
      load->Add(rows);
      ADD_FAILURE() << "the repeated value was stored";
    } catch (const RowRefused& e) {
      EXPECT_EQ(e.row(), 2u);
      EXPECT_EQ(e.code(), kErrConstraint);
      EXPECT_EQ(e.text(), "UNIQUE constraint failed: " + t + "2.a");
    }
    load.reset();
    load = session->BeginLoad("CREATE TABLE " + t + "2 (a CHAR(2))");
    rows.Clear();
    for (const char* value : {"ok", "too long"}) rows.AddText(value), rows.EndRow();
    try {
      load->Add(rows);
      ADD_FAILURE() << "the long value was stored";
    } catch (const RowRefused& e) {
      EXPECT_EQ(e.row(), 1u);
      EXPECT_STREQ(e.what(),
                   ("Error 6004: a value does not fit column \"a\" (CHAR(2)) of table \"" + t +
                    "2\": it was refused, nothing was stored")
                       .c_str());
    }
    EXPECT_NE(Failure([&] { load->Finish(); }).find("is over"), std::string::npos);
    load.reset();
    EXPECT_FALSE(test::Exists(data_ + "/" + t + "2.qdt"));
    // Rows that do not read as rows of the table's values.
    load = session->BeginLoad("CREATE TABLE " + t + "2 (a INTEGER, b INTEGER)");
    EXPECT_NE(Failure([&] {
                load->Add(LoadRows(std::string(1, '\1'), 1));
              }).find("Error 6001: the rows for table \"" + t + "2\" do not read as rows of 2"),
              std::string::npos);
    load.reset();
    EXPECT_TRUE(PrivateFiles().empty());

    // The name is checked when the load begins, and again before it is moved into place.
    EXPECT_EQ(Failure([&] { session->BeginLoad("CREATE TABLE " + t + " (a INTEGER)"); }),
              "Error 6003: table \"" + t + "\" already exists in data directory \"" + dir + "\"");
    EXPECT_NE(Failure([&] { session->BeginLoad("SELECT 1"); }).find("Error 6001"),
              std::string::npos);
    load = session->BeginLoad("CREATE TABLE late" + t + " (a INTEGER)");
    LocalSession(data_).Execute("CREATE TABLE LATE" + t + " (b INTEGER)");
    EXPECT_EQ(Failure([&] { load->Finish(); }).find("Error 6003"), 0u);
    load.reset();
    EXPECT_EQ(Read(data_, "SELECT name FROM late" + t + ".qbx_columns"), "b");
    EXPECT_TRUE(PrivateFiles().empty());
    EXPECT_NO_THROW(session->Execute("DROP TABLE late" + t));
  }
}

// Batches added ahead: through the server a refusal comes a call or two late, and still names
// its own batch and row, with the text and number the local load gives; the batches sent behind
// it are passed over, the load takes nothing more, and it leaves nothing.
TEST_F(ServerTest, TableLoadsAheadReportTheFirstFailureWithItsOwnBatch) {
  Start();
  std::string told[2];
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    std::unique_ptr<Session> session = remote ? Connect() : std::make_unique<LocalSession>(data_);
    std::unique_ptr<TableLoad> load = session->BeginLoad("CREATE TABLE ahead (a CHAR(2))");
    auto batch = [](const std::vector<const char*>& values) {
      LoadRows rows;
      for (const char* value : values) rows.AddText(value), rows.EndRow();
      return rows;
    };
    const LoadRows batches[] = {batch({"a", "b"}), batch({"c", "too long", "d"}),
                                batch({"also too long"}), batch({"e"}), batch({"f"})};
    int calls = 0;
    try {
      for (const LoadRows& rows : batches) {
        load->AddAhead(rows);
        ++calls;
      }
      load->Settle();
      ADD_FAILURE() << "the long value was stored";
    } catch (const BatchFailed& e) {
      EXPECT_EQ(e.batch(), 1u);
      try {
        std::rethrow_exception(e.error());
      } catch (const RowRefused& refused) {
        EXPECT_EQ(refused.row(), 1u);
        EXPECT_EQ(refused.code(), kErrValueDoesNotFit);
        told[remote] = refused.what();
      }
    }
    // Locally the batch's own call meets it; through the server a later one.
    EXPECT_EQ(calls, remote ? 1 + static_cast<int>(TableLoad::kMaxBatchesAhead) : 1);
    EXPECT_NE(Failure([&] { load->Finish(); }).find("is over"), std::string::npos);
    load.reset();
    EXPECT_TRUE(PrivateFiles().empty());
    EXPECT_FALSE(test::Exists(data_ + "/ahead.qdt"));
    // The session goes on.
    load = session->BeginLoad("CREATE TABLE ahead (a CHAR(2))");
    for (int i = 0; i < 5; ++i) load->AddAhead(batch({"ok"}));
    load->Finish();
    load.reset();
    EXPECT_EQ(Read(data_, "SELECT count(*) FROM ahead"), "5");
    session->Execute("DROP TABLE ahead");
  }
  EXPECT_EQ(told[1], told[0]);
  EXPECT_EQ(told[0],
            "Error 6004: a value does not fit column \"a\" (CHAR(2)) of table \"ahead\": it was "
            "refused, nothing was stored");
}

TEST_F(ServerTest, TheExportsWorkThroughTheServerWithTheRemoteTypeAlone) {
  Start();
  test::MessageLog log;
  InitDll(0);
  ASSERT_EQ(InitDB(client_.c_str(), 0), 103) << log.Take();
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER, name CHAR(8), note MEMO)"), 1);
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1, 'one', 'a memo')"), 1) << getLastErrorDB();
  char file_name[32] = "RESULT.DBF";
  EXPECT_EQ(SelectDB(0, "SELECT * FROM t", out_.c_str(), file_name), 1) << getLastErrorDB();
  EXPECT_STREQ(file_name, "RESULT.FPT");
  EXPECT_TRUE(test::Exists(out_ + "/RESULT.DBF"));
  EXPECT_TRUE(test::Exists(out_ + "/RESULT.FPT"));
  EXPECT_FALSE(test::Exists(data_ + "/RESULT.DBF"));
  // The same name again: the move fails with the same text as with the local type.
  char again[32] = "RESULT.DBF";
  EXPECT_EQ(SelectDB(0, "SELECT * FROM t", out_.c_str(), again), -98);
  EXPECT_EQ(std::string(getLastErrorDB()).rfind("RenameFile error 183 !\r", 0), 0u);
  EXPECT_FALSE(test::Exists(data_ + "/RESULT.DBF"));
  EXPECT_EQ(ExecDB(0, "SELECT * FROM nowhere"), -1);
  EXPECT_EQ(
      std::string(getLastErrorDB()),
      "DbQuery1: Error 6002: table \"nowhere\" not found in data directory \"" + client_ + "\"");
  // A SelectDB is told each failure of its one round trip as the local type tells it.
  char failing[32] = "FAILED.DBF";
  EXPECT_EQ(SelectDB(0, "SELECT * FROM nowhere", out_.c_str(), failing), -1);
  EXPECT_EQ(
      std::string(getLastErrorDB()),
      "DbQuery1: Error 6002: table \"nowhere\" not found in data directory \"" + client_ + "\"");
  EXPECT_EQ(SelectDB(0, "UPDATE t SET id = id", out_.c_str(), failing), -1);
  EXPECT_EQ(std::string(getLastErrorDB()),
            "DbQuery1: The SQL statement did not generate a cursor handle.  Use TDbQuery.ExecSQL "
            "to execute SQL statements that are not SELECT statements");
  char memo_named[32] = "SELF.FPT";
  EXPECT_EQ(SelectDB(0, "SELECT * FROM t", out_.c_str(), memo_named), -1);
  EXPECT_NE(std::string(getLastErrorDB()).find("DbQuery1: Error 7003: cannot write"),
            std::string::npos)
      << getLastErrorDB();
  EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  EXPECT_EQ(CopyDB(0, "t", client_.c_str(), "COPY.qdt"), 1) << getLastErrorDB();
  EXPECT_TRUE(test::Exists(data_ + "/COPY.qdt"));
  EXPECT_EQ(CopyDB(0, "t", out_.c_str(), "OUT.qdt"), -1);
  EXPECT_NE(std::string(getLastErrorDB()).find("Error 5005"), std::string::npos);
  EXPECT_EQ(CloseDB(), 1);
}

// A query and its conversion in one step (through the server: both requests in one write) fail
// as each would alone, with the same number and text, locally and through the server; a failed
// conversion leaves the result set open, and the session goes on.
TEST_F(ServerTest, AQueryAndItsConversionInOneStepFailAsEachWouldAlone) {
  Start();
  {
    auto setup = Connect();
    setup->Execute("CREATE TABLE t (id INTEGER, note MEMO)");
    setup->Execute("INSERT INTO t VALUES (1, 'a memo')");
  }
  struct Result {
    std::string outcome;  // "converted", "no result set", or the error's number and text
    bool open = false;    // a result set was left to the caller
  };
  auto remove = [](const ConvertedTable& written) {
    for (const std::string& path : {written.table_path, written.memo_path}) {
      if (!path.empty()) std::remove(path.c_str());
    }
  };
  auto one_step = [&](Session& session, const std::string& sql, const std::string& path) {
    Result r;
    std::unique_ptr<ResultSet> result;
    try {
      const ConvertedTable written = session.OpenAndConvert(sql, path, &result);
      r.outcome = written.table_path.empty() ? "no result set" : "converted";
      remove(written);
    } catch (const EngineError& e) {
      r.outcome = std::to_string(e.code()) + " " + e.what();
    }
    r.open = result != nullptr;
    return r;
  };
  auto two_steps = [&](Session& session, const std::string& sql, const std::string& path) {
    Result r;
    try {
      std::unique_ptr<ResultSet> result = session.Open(sql);
      r.open = result != nullptr;
      if (result == nullptr) {
        r.outcome = "no result set";
        return r;
      }
      remove(session.ConvertTable(*result, path));
      r.outcome = "converted";
    } catch (const EngineError& e) {
      r.outcome = std::to_string(e.code()) + " " + e.what();
    }
    return r;
  };
  const struct {
    const char* sql;
    const char* name;     // of the new table, in the data directory
    const char* outcome;  // its start
    bool open;            // the result set stays the caller's
  } cases[] = {
      {"SELECT * FROM t", "R.DBF", "converted", true},
      {"SELECT * FROM nowhere", "R.DBF", "6002 ", false},
      {"SELECT (", "R.DBF", "6001 ", false},
      {"UPDATE t SET id = id", "R.DBF", "no result set", false},
      {"SELECT * FROM t", "no folder/R.DBF", "7003 ", true},
      {"SELECT * FROM t", "R.FPT", "7003 ", true},  // its own memo file
  };
  auto local = DbConnect(data_, kServerLocal);
  auto remote = Connect();
  ASSERT_GE(dynamic_cast<RemoteSession&>(*remote).version(), net::kLatestResultVersion);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " to " + c.name);
    for (Session* session : {local.get(), remote.get()}) {
      const std::string folder = session == local.get() ? data_ : client_;
      const Result together = one_step(*session, c.sql, folder + "/" + c.name);
      const Result apart = two_steps(*session, c.sql, folder + "/" + c.name);
      EXPECT_EQ(together.outcome, apart.outcome);
      EXPECT_EQ(together.open, apart.open);
      EXPECT_EQ(together.outcome.rfind(c.outcome, 0), 0u) << together.outcome;
      EXPECT_EQ(together.open, c.open);
    }
    EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
  }
  // Both types name the failure alike, the server in the client's paths.
  EXPECT_EQ(one_step(*remote, "SELECT * FROM nowhere", client_ + "/R.DBF").outcome,
            "6002 Error 6002: table \"nowhere\" not found in data directory \"" + client_ + "\"");
  // The session goes on after each.
  EXPECT_EQ(one_step(*remote, "SELECT * FROM t", client_ + "/R.DBF").outcome, "converted");
}

// A client of the previous protocol version is spoken to in its version and converts the result
// set by its id; a client of this one may name the latest result set instead, the conversion
// behind its query in one write, and finds none when the query failed or its result set is closed.
TEST_F(ServerTest, ConversionsOfTheLatestResultSetAndOfOneNamedByItsId) {
  Start();
  Connect()->Execute("CREATE TABLE t (id INTEGER)");
  auto converse = [&](uint16_t version) {
    auto stream = test::ConnectFrom(server_->address());
    stream->SetTimeout(10000);
    net::Hello hello;
    hello.version = version;
    net::WriteMessage(*stream, hello);
    net::Frame frame;
    EXPECT_TRUE(net::ReadFrame(*stream, &frame));
    EXPECT_EQ(net::DecodeMessage<net::Welcome>(frame).version, version);
    net::WriteMessage(*stream, net::Open{client_});
    EXPECT_TRUE(net::ReadFrame(*stream, &frame));
    EXPECT_EQ(frame.type, net::FrameType::kDone);
    return stream;
  };
  // Reads the answers to what was sent, each "type" or "failure: text".
  auto answers = [](net::Stream& stream, int count) {
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) {
      net::Frame frame;
      if (!net::ReadFrame(stream, &frame)) break;
      got.push_back(frame.type == net::FrameType::kFailure
                        ? "failure: " + net::DecodeMessage<net::Failure>(frame).text
                        : std::to_string(static_cast<int>(frame.type)));
    }
    return got;
  };
  const std::string converted = std::to_string(static_cast<int>(net::FrameType::kConverted));
  const std::string opened = std::to_string(static_cast<int>(net::FrameType::kResultOpened));
  const std::string not_open = "failure: the result set to convert is not open";
  {
    auto old = converse(2);
    net::WriteMessage(*old, net::OpenResult{"SELECT * FROM t"});
    net::Frame frame;
    ASSERT_TRUE(net::ReadFrame(*old, &frame));
    const uint32_t id = net::DecodeMessage<net::ResultOpened>(frame).result_id;
    ASSERT_NE(id, 0u);
    net::WriteMessage(*old, net::Convert{id, client_ + "/OLD.DBF"});
    EXPECT_EQ(answers(*old, 1), std::vector<std::string>{converted});
  }
  auto stream = converse(net::kProtocolVersion);
  auto send = [&](const std::vector<std::string>& frames) {
    std::string bytes;
    for (const std::string& f : frames) bytes += f;
    stream->WriteAll(bytes.data(), bytes.size());
  };
  const std::string latest =
      net::EncodeMessage(net::Convert{net::Convert::kLatestResult, client_ + "/NEW.DBF"});
  send({net::EncodeMessage(net::OpenResult{"SELECT * FROM t"}), latest});
  EXPECT_EQ(answers(*stream, 2), (std::vector<std::string>{opened, converted}));
  send({net::EncodeMessage(net::OpenResult{"SELECT * FROM nowhere"}), latest});
  const std::vector<std::string> failed = answers(*stream, 2);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].rfind("failure: table \"nowhere\" not found", 0), 0u) << failed[0];
  EXPECT_EQ(failed[1], not_open);
  send({net::EncodeMessage(net::OpenResult{"UPDATE t SET id = 1"}), latest});
  EXPECT_EQ(answers(*stream, 2), (std::vector<std::string>{opened, not_open}));
  send({net::EncodeMessage(net::OpenResult{"SELECT * FROM t"})});
  net::Frame frame;
  ASSERT_TRUE(net::ReadFrame(*stream, &frame));
  send(
      {net::EncodeMessage(net::CloseResult{net::DecodeMessage<net::ResultOpened>(frame).result_id}),
       latest});
  EXPECT_EQ(answers(*stream, 2),
            (std::vector<std::string>{std::to_string(static_cast<int>(net::FrameType::kDone)),
                                      not_open}));
}

// A request's watch sends Working frames every interval counted from the request's start, whether
// it finds the request while it still looks after the one before or is woken from its sleep after
// a long idle time; and none between requests.
TEST(KeepAliveTest, WorkingFramesCountFromEachRequestsStart) {
  test::StreamPair pair = test::LoopbackPair();
  const int interval_ms = 250;
  server::KeepAlive watch(*pair.server, interval_ms, [] {});
  using Clock = std::chrono::steady_clock;
  for (const int idle_ms : {0, 0, server::kWatchLingerMs + 500}) {
    SCOPED_TRACE("after " + std::to_string(idle_ms) + " ms idle");
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    const auto begun = Clock::now();
    watch.Begin();
    net::Frame frame;
    double first_ms = 0;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(net::ReadFrame(*pair.client, &frame));  // within the stream's 5 s
      EXPECT_EQ(frame.type, net::FrameType::kWorking);
      if (i == 0) {
        first_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      }
    }
    EXPECT_GE(first_ms, interval_ms);
    EXPECT_NO_THROW(watch.End());
    // What was sent before the end is there to read at once; nothing comes after it.
    while (pair.client->WaitReadable(0)) ASSERT_TRUE(net::ReadFrame(*pair.client, &frame));
    EXPECT_FALSE(pair.client->WaitReadable(2 * interval_ms));
  }
}

TEST_F(ServerTest, ConfinesEveryPathAndStatementToTheShares) {
  Start();
  ASSERT_EQ(symlink("/etc", (data_ + "/etc").c_str()), 0);
  auto session = Connect();
  session->Execute("CREATE TABLE t (id INTEGER)");
  const struct {
    const char* id;
    std::function<void()> run;
    std::string expected;  // a part of the failure's text
  } cases[] = {
      {"connect outside the shares", [&] { Connect(out_); }, "Error 5005: the path \"" + out_},
      {"connect through ..", [&] { Connect(client_ + "/../out"); }, "leaves its share"},
      {"connect through a link out", [&] { Connect(client_ + "/etc"); }, "symbolic link"},
      {"convert outside",
       [&] {
         auto result = session->Open("SELECT * FROM t");
         session->ConvertTable(*result, out_ + "/R.DBF");
       },
       "Error 5005"},
      {"convert through a link",
       [&] {
         auto result = session->Open("SELECT * FROM t");
         session->ConvertTable(*result, client_ + "/etc/R.DBF");
       },
       "symbolic link"},
      {"copy outside",
       [&] { session->CopyTableStructure(session->FindTable("t"), out_ + "/C.qdt"); },
       "Error 5005"},
      {"copy of a table outside",
       [&] {
         session->CopyTableStructure({"/etc/passwd", "passwd"}, client_ + "/C.qdt");
       },
       "Error 5005"},
      {"ATTACH", [&] { session->Execute("ATTACH '/etc/passwd' AS x"); }, "Error 6001"},
      {"DETACH", [&] { session->Execute("DETACH t"); }, "Error 6001"},
  };
  for (const auto& c : cases) {
    const std::string failure = Failure(c.run);
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.id << ": " << failure;
  }
  EXPECT_FALSE(test::Exists(out_ + "/R.DBF"));
  EXPECT_FALSE(test::Exists(out_ + "/C.qdt"));
}

// A table named by a path outside the shares, or whose file is a link to a file outside them,
// is refused with 5005 before anything looks at it: the answer is the same whether the file is
// there or not, a table or not, and names no path but the client's.
TEST_F(ServerTest, TablesOutsideTheSharesAreRefusedBeforeTheyAreOpened) {
  {
    LocalSession outside(out_);
    outside.Execute("CREATE TABLE ext (id INTEGER); INSERT INTO ext VALUES (1)");
  }
  ASSERT_EQ(symlink((out_ + "/ext.qdt").c_str(), (data_ + "/ext.qdt").c_str()), 0);
  Start();
  auto session = Connect();
  session->Execute("CREATE TABLE t (id INTEGER)");
  const struct {
    const char* id;
    std::function<void()> run;
  } cases[] = {
      {"an existing file", [&] { session->FindTable("/etc/hostname"); }},
      {"a file that is not there", [&] { session->FindTable("/etc/no-such-file.qdt"); }},
      {"a table outside", [&] { session->FindTable(out_ + "/ext.qdt"); }},
      {"a relative path out", [&] { session->FindTable("../out/ext.qdt"); }},
      {"a drive path", [&] { session->FindTable("C:\\WINDOWS\\win.ini"); }},
      {"a link out, by name", [&] { session->FindTable("ext"); }},
      {"a link out, by file name", [&] { session->FindTable("EXT.qdt"); }},
      {"a link out, read", [&] { session->Execute("SELECT * FROM ext"); }},
      {"a link out, written", [&] { session->Execute("INSERT INTO ext VALUES (2)"); }},
      {"a link out, altered", [&] { session->Execute("ALTER TABLE ext ADD COLUMN x INTEGER"); }},
      {"a link out, indexed", [&] { session->Execute("CREATE INDEX ext_id ON ext (id)"); }},
      {"a link out, dropped", [&] { session->Execute("DROP TABLE ext"); }},
      {"a link out, copied",
       [&] {
         session->CopyTableStructure({client_ + "/ext.qdt", "ext"}, client_ + "/C.qdt");
       }},
  };
  for (const auto& c : cases) {
    const std::string failure = Failure(c.run);
    EXPECT_EQ(failure.rfind("Error 5005: ", 0), 0u) << c.id << ": " << failure;
    EXPECT_EQ(failure.find(data_), std::string::npos) << c.id << ": " << failure;
    EXPECT_EQ(failure.find("/etc/hostname\":"), std::string::npos) << c.id << ": " << failure;
  }
  // A transaction, which takes in every table of the directory, goes on without the link.
  EXPECT_NO_THROW(session->Execute("BEGIN; INSERT INTO t VALUES (1); COMMIT"));
  EXPECT_FALSE(test::Exists(data_ + "/C.qdt"));
  LocalSession outside(out_);
  auto cursor = outside.OpenCursor(
      "SELECT count(*), (SELECT count(*) FROM pragma_table_info('ext')) FROM ext");
  ASSERT_TRUE(cursor->Next());
  EXPECT_EQ(cursor->Get(0).integer, 1);
  EXPECT_EQ(cursor->Get(1).integer, 1);
}

// The engine admits no VACUUM, so no copy of a table lands outside the shares through the server.
// A failure that names a file or the data directory names it as the client knows it: the
// server's own paths stay on the server.
TEST_F(ServerTest, FailuresNamePathsAsTheClientKnowsThem) {
  Start();
  auto session = Connect();
  session->Execute("CREATE TABLE t (id INTEGER)");
  session->CopyTableStructure(session->FindTable("t"), client_ + "/C.qdt");
  test::WriteFile(data_ + "/junk.qdt", "not a table");
  const struct {
    const char* id;
    std::function<void()> run;
    std::string expected;
  } cases[] = {
      {"table not found", [&] { session->Execute("SELECT * FROM nowhere"); },
       "Error 6002: table \"nowhere\" not found in data directory \"" + client_ + "\""},
      {"copy onto an existing file",
       [&] { session->CopyTableStructure(session->FindTable("t"), client_ + "/C.qdt"); },
       "Error 7001: file \"" + client_ + "/C.qdt\" already exists"},
      {"a file that is no table", [&] { session->FindTable("junk.qdt"); },
       "\"" + client_ + "/junk.qdt\""},
  };
  for (const auto& c : cases) {
    const std::string failure = Failure(c.run);
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.id << ": " << failure;
    EXPECT_EQ(failure.find(data_), std::string::npos) << c.id << ": " << failure;
  }
}

TEST_F(ServerTest, RefusesVacuumInto) {
  Start();
  auto session = Connect();
  session->Execute("CREATE TABLE t (id INTEGER)");
  EXPECT_NE(Failure([&] {
              session->Execute("VACUUM INTO '" + out_ + "/copy.db'");
            }).find("Error 6001: statement not admitted"),
            std::string::npos);
  EXPECT_FALSE(test::Exists(out_ + "/copy.db"));
}

TEST_F(ServerTest, AuthenticationByKey) {
  const std::string key = "0123456789abcdef0123456789abcdef-server";
  Start({"--key-file", KeyFile(dir_, "server.key", key)});
  setenv(kServerKeyFileVariable, KeyFile(dir_, "right.key", key).c_str(), 1);
  EXPECT_NO_THROW(Connect());
  setenv(kServerKeyFileVariable, KeyFile(dir_, "wrong.key", key + "x").c_str(), 1);
  EXPECT_NE(Failure([&] { Connect(); }).find("the server refused the key"), std::string::npos);
  unsetenv(kServerKeyFileVariable);
  EXPECT_NE(Failure([&] { Connect(); }).find("asks for a key"), std::string::npos);
  const std::string log = server_->Log();
  EXPECT_NE(log.find("authentication failed for 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST_F(ServerTest, KeyFilesAndListenAddressesChecked) {
  std::string log;
  const std::string share = client_ + "=" + data_;
  const struct {
    const char* id;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"any address without a key", {"--share", share, "--listen", "0.0.0.0:0"}, "without a key"},
      {"key readable by others",
       {"--share", share, "--key-file", KeyFile(dir_, "open.key", std::string(40, 'k'), 0644)},
       "refusing the key file"},
      {"key too short",
       {"--share", share, "--key-file", KeyFile(dir_, "short.key", "short")},
       "shorter than 32"},
      {"no share", {}, "at least one --share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::RunServerCommand(c.args, &log), 2) << c.id;
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.id << ": " << log;
  }
  const std::string new_key = dir_ / "new.key";
  ASSERT_EQ(test::RunServerCommand({"--new-key", new_key}, &log), 0) << log;
  struct stat st {};
  ASSERT_EQ(stat(new_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GE(test::ReadFile(new_key).size(), 33u);
  EXPECT_EQ(test::RunServerCommand({"--new-key", new_key}, &log), 1);  // never replaced
}

TEST_F(ServerTest, SettingsFileGivesTheOptions) {
  std::string log;
  const struct {
    const char* id;
    std::string text;
    std::string expected;
  } refused[] = {
      {"no equals sign", "share " + client_ + "\n", ":1: \"share " + client_ + "\" is not of"},
      {"unknown option", "# first\n\nlisten-port = 1\n", ":3: unknown option \"listen-port\""},
      {"only on the command line", "new-key = " + (dir_ / "k") + "\n",
       "unknown option \"new-key\""},
      {"no nesting", "config = /dev/null\n", "unknown option \"config\""},
      {"empty value", "key-file =\n", "\"key-file\" has no value"},
      {"a value the option refuses", "max-clients = 0\n", "--max-clients takes 1 to 100000"},
  };
  const std::string conf = dir_ / "qbxd.conf";
  for (const auto& c : refused) {
    test::WriteFile(conf, c.text);
    EXPECT_EQ(test::RunServerCommand({"--config", conf}, &log), 2) << c.id;
    EXPECT_NE(log.find(c.expected), std::string::npos) << c.id << ": " << log;
  }
  EXPECT_EQ(test::RunServerCommand({"--config", dir_ / "missing.conf"}, &log), 2);
  EXPECT_NE(log.find("cannot read the settings file"), std::string::npos) << log;
  // The key file named in the file passes the same check as on the command line.
  test::WriteFile(conf, "key-file = " + KeyFile(dir_, "open.key", std::string(40, 'k'), 0644));
  EXPECT_EQ(test::RunServerCommand({"--config", conf}, &log), 2);
  EXPECT_NE(log.find("refusing the key file"), std::string::npos) << log;

  // A file of no share: the server runs and refuses every data directory.
  test::WriteFile(conf, "# nothing is shared yet\nlisten = 127.0.0.1:0\nidle-timeout = 60\n");
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", conf});
  setenv(kServerVariable, server_->address().c_str(), 1);
  unsetenv(kServerKeyFileVariable);
  EXPECT_NE(server_->Log().find("no share is set in \"" + conf + "\""), std::string::npos);
  EXPECT_NE(Failure([&] { Connect(); }).find("Error 5005"), std::string::npos);
  server_.reset();

  // Shares, blanks around them and a key, and an option after --config adding a second share.
  const std::string key(40, 'q');
  const std::string other = dir_ / "other";
  mkdir(other.c_str(), 0755);
  test::WriteFile(conf, "  share =  " + client_ + "=" + data_ +
                            "  \r\nkey-file = " + KeyFile(dir_, "server.key", key) +
                            "\nlisten=127.0.0.1:0\n" + "share = Z:\\kit\\data=" + data_ + "\n");
  server_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{"--config", conf, "--share", other + "=" + other});
  setenv(kServerVariable, server_->address().c_str(), 1);
  setenv(kServerKeyFileVariable, KeyFile(dir_, "client.key", key).c_str(), 1);
  Connect()->Execute("CREATE TABLE t (id INTEGER)");
  EXPECT_TRUE(test::Exists(data_ + "/t.qdt"));
  Connect(other)->Execute("CREATE TABLE u (id INTEGER)");
  // Backslashes are the Windows path's own, taken as they stand.
  Connect("Z:\\kit\\data")->Execute("CREATE TABLE w (id INTEGER)");
  EXPECT_TRUE(test::Exists(data_ + "/w.qdt"));
  EXPECT_TRUE(test::Exists(other + "/u.qdt"));
  unsetenv(kServerKeyFileVariable);
  EXPECT_NE(Failure([&] { Connect(); }).find("asks for a key"), std::string::npos);
}

TEST_F(ServerTest, BrokenClientsAreDroppedAndOthersServed) {
  Start({"--hello-timeout", "1"});
  auto steady = Connect();
  steady->Execute("CREATE TABLE t (id INTEGER)");
  const std::string hello = net::EncodeMessage(net::Hello{});
  const struct {
    const char* id;
    std::string bytes;
  } cases[] = {
      {"silent", ""},
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},
      {"oversized frame", std::string("\xff\xff\xff\x7f\x04", 5)},
      {"request before hello", net::EncodeFrame(net::FrameType::kExecute, "")},
      {"hello then cut frame", hello + std::string("\x10\x00\x00\x00\x04\x01", 6)},
      {"hello then unknown type", hello + std::string("\x01\x00\x00\x00\x42", 5)},
      {"hello then bytes left over in a request",
       hello + net::EncodeFrame(net::FrameType::kExecute,
                                net::PayloadWriter().Text("SELECT 1").data() + "z")},
      {"hello then a conversion to a table type other than CDX",
       hello + net::EncodeFrame(net::FrameType::kConvert,
                                net::PayloadWriter().U32(1).U8(0).Text("R.DBF").data())},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(test::ServerClosesAfter(server_->address(), c.bytes)) << c.id;
    EXPECT_NO_THROW(steady->Execute("INSERT INTO t VALUES (1)")) << c.id;
  }
  // Requests that do not read as their types say end the connection as broken, not as a failure.
  const std::string log = server_->Log();
  EXPECT_NE(log.find("(protocol error: a payload with bytes left over)"), std::string::npos) << log;
  EXPECT_NE(log.find("(protocol error: a conversion to table type 0"), std::string::npos) << log;
  // A hello of a later version, which may say more, is told the version this server speaks.
  auto later = net::SocketStream::Connect(os::Env::Default(), server_->address(), 5000);
  later->SetTimeout(5000);
  const std::string later_hello = net::PayloadWriter().U32(net::kProtocolMagic).U16(4).data();
  net::WriteFrame(*later, net::FrameType::kHello, later_hello + "more of version 4");
  net::Frame answer;
  ASSERT_TRUE(net::ReadFrame(*later, &answer));
  const net::Failure refusal = net::DecodeMessage<net::Failure>(answer);
  EXPECT_EQ(refusal.code, kErrNoServer);
  EXPECT_EQ(refusal.text, "the server speaks protocol version 3, not 4");
  EXPECT_FALSE(net::ReadFrame(*later, &answer));
  // A statement near the frame's limit still works.
  std::string long_statement = "SELECT '" + std::string(net::kMaxTextSize - 20, 'x') + "'";
  EXPECT_NO_THROW(steady->Execute(long_statement));
  long_statement += std::string(30, ' ');
  EXPECT_NE(Failure([&] { steady->Execute(long_statement); }).find("longer than"),
            std::string::npos);
  EXPECT_NO_THROW(steady->Execute("INSERT INTO t VALUES (2)"));
}

TEST_F(ServerTest, AStatementPastTheServersLimitsStopsAndTheConnectionGoesOn) {
  // On by default, settable, 0 for none, stated in --help.
  EXPECT_EQ(server::ServerSettings{}.limits.statement_timeout_ms, 60 * 1000);
  std::string help;
  FILE* out = popen(QBX_SERVER_PATH " --help", "r");
  ASSERT_NE(out, nullptr);
  for (char buffer[4096]; std::fgets(buffer, sizeof buffer, out) != nullptr;) help += buffer;
  EXPECT_EQ(pclose(out), 0);
  EXPECT_NE(help.find("--statement-timeout SECONDS"), std::string::npos) << help;
  EXPECT_NE(help.find("(default 60; 0: no limit)"), std::string::npos) << help;
  EXPECT_NE(help.find("--memory-limit MIB"), std::string::npos) << help;
  EXPECT_EQ(test::RunServerCommand({"--statement-timeout", "-1", "--share", "a=/tmp"}, &help), 2);
  EXPECT_EQ(server::ServerSettings{}.limits.memory_bytes, int64_t{256} << 20);
  EXPECT_EQ(test::RunServerCommand({"--memory-limit", "0", "--share", "a=/tmp"}, &help), 2);

  Start({"--statement-timeout", "1", "--memory-limit", "8"});
  auto session = Connect();
  session->Execute("CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(Failure([&] { session->Execute("SELECT length(randomblob(20000000))"); })
                .rfind("Error 6014: the statement needed more memory than the session's limit "
                       "of 8 MiB and was stopped; nothing it changed is kept",
                       0),
            0u);
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
  const std::string stopped =
      "Error 6013: the statement ran longer than the session's limit of 1 second and was "
      "stopped; nothing it changed is kept";
  for (const std::string& sql :
       {"SELECT count(*) FROM (" + endless + ")", "INSERT INTO t " + endless}) {
    const std::string failure = Failure([&] { session->Execute(sql); });
    EXPECT_EQ(failure.rfind(stopped, 0), 0u) << failure;
  }
  // A query converted to a table counts until its last row.
  auto result = session->Open(endless);
  const std::string failure = Failure([&] { session->ConvertTable(*result, client_ + "/R.DBF"); });
  EXPECT_EQ(failure.rfind(stopped, 0), 0u) << failure;
  result.reset();
  session->Execute("INSERT INTO t VALUES (1)");
  LocalSession local(data_);
  auto count = local.OpenCursor("SELECT count(*) FROM t");
  ASSERT_TRUE(count->Next());
  EXPECT_EQ(count->Get(0).integer, 1);
}

TEST_F(ServerTest, ClientsBeyondTheMostAreToldTheServerIsBusy) {
  Start({"--max-clients", "1"});
  auto first = Connect();
  EXPECT_NE(Failure([&] { Connect(); }).find("server busy"), std::string::npos);
  first.reset();
  // The first client's slot is freed once its thread ends, which a loaded machine may delay.
  std::string failure = "not tried";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!failure.empty() && std::chrono::steady_clock::now() < until) {
    failure = Failure([&] { Connect(); });
    if (!failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(failure, "");
}

// What the server does with one frame, as the test reads it: the type of its first answer
// ("welcome", "done", "result", "converted", "found", "failure"), "+closed" when the connection
// was closed after it, or "closed" when it was closed without an answer.
std::string Outcome(net::Stream& stream, bool check_close) {
  stream.SetTimeout(10000);
  net::Frame answer;
  try {
    if (!net::ReadFrame(stream, &answer)) return "closed";
  } catch (const net::NetError&) {
    return "closed";  // reset: closed with bytes of ours unread
  }
  static const std::map<net::FrameType, std::string> kNames = {
      {net::FrameType::kWelcome, "welcome"},     {net::FrameType::kDone, "done"},
      {net::FrameType::kResultOpened, "result"}, {net::FrameType::kConverted, "converted"},
      {net::FrameType::kTableFound, "found"},    {net::FrameType::kFailure, "failure"}};
  auto name = kNames.find(answer.type);
  std::string outcome =
      name != kNames.end() ? name->second : "type " + std::to_string(static_cast<int>(answer.type));
  if (check_close) {
    try {
      if (!net::ReadFrame(stream, &answer)) outcome += "+closed";
    } catch (const net::NetError&) {
      outcome += "+closed";
    }
  }
  return outcome;
}

TEST_F(ServerTest, EveryFrameIsAnsweredAsTheProtocolSays) {
  const std::string key = "0123456789abcdef0123456789abcdef-frames";
  Start({"--key-file", KeyFile(dir_, "server.key", key)});
  ServerProcess keyless({"--share", client_ + "=" + data_});
  const std::string hello = net::EncodeMessage(net::Hello{});
  // The conversation up to a phase, as bytes and the answers they get.
  enum Phase { kNew, kWelcomed, kServed, kKeyless };
  auto reach = [&](Phase phase, const std::string& address) {
    auto stream = test::ConnectFrom(address);
    if (stream == nullptr) throw std::runtime_error("cannot connect to " + address);
    stream->SetTimeout(10000);
    if (phase == kNew) return stream;
    net::WriteFrame(*stream, net::FrameType::kHello,
                    net::PayloadWriter().U32(net::kProtocolMagic).U16(1).data());
    net::Frame frame;
    if (!net::ReadFrame(*stream, &frame)) throw std::runtime_error("no welcome");
    const net::Welcome welcome = net::DecodeMessage<net::Welcome>(frame);
    if (phase == kWelcomed || phase == kKeyless) return stream;
    net::WriteMessage(*stream, net::Auth{net::KeyProof(key, welcome.nonce)});
    net::WriteMessage(*stream, net::Open{client_});
    for (int i = 0; i < 2; ++i) {
      if (!net::ReadFrame(*stream, &frame) || frame.type != net::FrameType::kDone) {
        throw std::runtime_error("not served");
      }
    }
    return stream;
  };
  auto payload = [](const auto& message) {
    std::string bytes;
    message.EncodeTo(&bytes);
    return bytes;
  };
  // Every request with a payload that reads as its type says, and what a served client is told.
  const struct {
    net::FrameType type;
    std::string payload;
    std::string served;
  } requests[] = {
      {net::FrameType::kAuth, std::string(32, 'p'), "closed"},
      {net::FrameType::kOpen, payload(net::Open{client_}), "failure"},  // open already
      {net::FrameType::kExecute, payload(net::Execute{"SELECT 1"}), "done"},
      {net::FrameType::kOpenResult, payload(net::OpenResult{"SELECT 1"}), "result"},
      {net::FrameType::kConvert, payload(net::Convert{99, client_ + "/R.DBF"}), "failure"},
      {net::FrameType::kFindTable, payload(net::FindTable{"nowhere"}), "failure"},
      {net::FrameType::kCopyStructure,
       payload(net::CopyStructure{client_ + "/a.qdt", "a", client_ + "/b.qdt"}), "failure"},
      {net::FrameType::kCloseResult, payload(net::CloseResult{5}), "done"},
      {net::FrameType::kClose, "", "done+closed"},
  };
  struct Case {
    std::string id;
    Phase phase;
    std::string bytes;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"hello", kNew, hello, "welcome"},
      {"hello cut short", kNew,
       net::EncodeFrame(net::FrameType::kHello, std::string("QBXP\x01", 5)), "closed"},
      {"hello with bytes left over", kNew,
       net::EncodeFrame(net::FrameType::kHello, std::string("QBXP\x01\x00", 6) + "x"), "closed"},
      {"hello of another protocol", kNew,
       net::EncodeFrame(net::FrameType::kHello, std::string("QBXQ\x01\x00", 6)), "closed"},
      {"hello of another version, saying more", kNew,
       net::EncodeFrame(net::FrameType::kHello, std::string("QBXP\x04\x00", 6) + "more"),
       "failure+closed"},
      {"hello longer than a greeting", kNew,
       net::EncodeFrame(net::FrameType::kHello, std::string("QBXP\x02\x00", 6) +
                                                    std::string(net::kMaxGreetingFrameSize, 'x')),
       "closed"},
      {"frame of length 0", kNew, std::string(4, '\0'), "closed"},
      {"proof", kWelcomed, "", "failure+closed"},  // bytes set below
      {"proof of another key", kWelcomed, net::EncodeMessage(net::Auth{std::string(32, 'p')}),
       "failure+closed"},
      {"hello again before the key", kWelcomed, hello, "closed"},
      {"hello again when served", kServed, hello, "closed"},
      {"proof when no key is asked", kKeyless, net::EncodeMessage(net::Auth{std::string(32, 'p')}),
       "closed"},
      {"statement when no key is asked", kKeyless, net::EncodeMessage(net::Execute{"SELECT 1"}),
       "failure"},
      {"statement longer than a frame", kServed,
       std::string("\x01\x00\x00\x01\x04", 5) + std::string(100, ' '), "closed"},
  };
  for (const auto& r : requests) {
    const std::string name = "request " + std::to_string(static_cast<int>(r.type));
    const std::string good = net::EncodeFrame(r.type, r.payload);
    cases.push_back({name + " before the hello", kNew, good, "closed"});
    if (r.type != net::FrameType::kAuth) {
      cases.push_back({name + " before the key", kWelcomed, good, "closed"});
    }
    cases.push_back({name + " when served", kServed, good, r.served});
    for (Phase phase : {kWelcomed, kServed}) {
      const std::string when = phase == kWelcomed ? " before the key" : " when served";
      if (!r.payload.empty()) {
        cases.push_back({name + " cut short" + when, phase,
                         net::EncodeFrame(r.type, r.payload.substr(0, r.payload.size() - 1)),
                         "closed"});
      }
      cases.push_back({name + " with bytes left over" + when, phase,
                       net::EncodeFrame(r.type, r.payload + "x"), "closed"});
    }
  }
  for (int type : {0x00, 0x0B, 0x42, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0xFE, 0xFF}) {
    const std::string frame = std::string("\x01\x00\x00\x00", 4) + static_cast<char>(type);
    for (Phase phase : {kNew, kWelcomed, kServed}) {
      cases.push_back(
          {"frame of type " + std::to_string(type) + " in phase " + std::to_string(phase), phase,
           frame, "closed"});
    }
  }
  for (Case& c : cases) {
    const std::string& address = c.phase == kKeyless ? keyless.address() : server_->address();
    std::unique_ptr<net::Stream> stream;
    ASSERT_NO_THROW(stream = reach(c.phase, address)) << c.id;
    if (c.id == "proof") {
      // The proof of the nonce this connection was given: re-done with a welcome of its own.
      stream = test::ConnectFrom(address);
      stream->SetTimeout(10000);
      net::WriteFrame(*stream, net::FrameType::kHello,
                      net::PayloadWriter().U32(net::kProtocolMagic).U16(1).data());
      net::Frame frame;
      ASSERT_TRUE(net::ReadFrame(*stream, &frame));
      c.bytes = net::EncodeMessage(
          net::Auth{net::KeyProof(key, net::DecodeMessage<net::Welcome>(frame).nonce)});
      c.expected = "done";
    }
    try {
      stream->WriteAll(c.bytes.data(), c.bytes.size());
    } catch (const net::NetError&) {
      // closed while we wrote: the outcome says so
    }
    const bool check_close = c.expected.find("+closed") != std::string::npos;
    EXPECT_EQ(Outcome(*stream, check_close), c.expected) << c.id;
  }
  // The version refusal is readable, and names both versions.
  auto later = test::ConnectFrom(server_->address());
  net::WriteFrame(*later, net::FrameType::kHello, std::string("QBXP\x04\x00", 6) + "more");
  net::Frame answer;
  ASSERT_TRUE(net::ReadFrame(*later, &answer));
  EXPECT_EQ(net::DecodeMessage<net::Failure>(answer).text,
            "the server speaks protocol version 3, not 4");
}

// Hellos and proofs of 16 MiB, 32 at once: each is refused from its length, before its bytes.
TEST_F(ServerTest, FramesBeforeTheKeyHoldAGreetingAtMost) {
  const std::string key = "0123456789abcdef0123456789abcdef-memory";
  Start({"--key-file", KeyFile(dir_, "server.key", key)});
  const long before = server_->StatusKb("VmHWM");
  ASSERT_GT(before, 0);
  constexpr int kClients = 32;
  constexpr uint32_t kLength = 16u << 20;
  std::atomic<int> whole{0}, unconnected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // From addresses of their own, each within the bound per address.
      auto stream = test::ConnectFrom(server_->address(), "127.0.0." + std::to_string(2 + i % 8));
      if (stream == nullptr) {
        ++unconnected;
        return;
      }
      stream->SetTimeout(30000);
      try {
        net::FrameType type = net::FrameType::kHello;
        if (i % 2 == 1) {  // the proof, after a hello
          net::WriteMessage(*stream, net::Hello{});
          net::Frame welcome;
          if (!net::ReadFrame(*stream, &welcome)) return;
          type = net::FrameType::kAuth;
        }
        std::string bytes(4, '\0');
        for (int b = 0; b < 4; ++b) bytes[b] = static_cast<char>((kLength >> (8 * b)) & 0xFF);
        bytes += static_cast<char>(type);
        bytes += std::string("QBXP\x01\x00", 6);
        stream->WriteAll(bytes.data(), bytes.size());
        const std::string piece(64 * 1024, '\0');
        for (uint32_t sent = 6; sent < kLength - 1; sent += piece.size()) {
          stream->WriteAll(piece.data(), std::min<size_t>(piece.size(), kLength - 1 - sent));
        }
        ++whole;
      } catch (const net::NetError&) {
        // the server closed the connection
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(unconnected.load(), 0);
  EXPECT_EQ(whole.load(), 0);
  // Reading them whole would take half a gigabyte.
  EXPECT_LT(server_->StatusKb("VmHWM") - before, 64 * 1024) << server_->StatusKb("VmHWM");
  setenv(kServerKeyFileVariable, KeyFile(dir_, "client.key", key).c_str(), 1);
  EXPECT_NO_THROW(Connect()->Execute("SELECT '" + std::string(1 << 20, 'x') + "'"));
}

// Connections that hold their place without a hello and key, from many addresses, silent or
// trickling their hello a byte at a time: none delays a client that means it, none outlasts the
// hello timeout from its connect, and those refused read that the server is busy.
TEST_F(ServerTest, ClientsWithoutTheirHelloAndKeyHoldNoPlaceFromOthers) {
  const std::string key = "0123456789abcdef0123456789abcdef-places";
  Start({"--key-file", KeyFile(dir_, "server.key", key), "--max-clients", "8", "--max-pending", "4",
         "--max-pending-per-address", "2", "--hello-timeout", "4"});
  setenv(kServerKeyFileVariable, KeyFile(dir_, "client.key", key).c_str(), 1);
  auto steady = Connect();
  steady->Execute("CREATE TABLE t (id INTEGER)");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<net::Stream>> trickling;
  for (int a = 20; a < 24; ++a) {
    trickling.push_back(test::ConnectFrom(server_->address(), "127.0.0." + std::to_string(a)));
    ASSERT_NE(trickling.back(), nullptr);
  }
  std::vector<std::unique_ptr<net::Stream>> silent;
  for (int a = 2; a < 12; ++a) {
    for (int k = 0; k < 3; ++k) {
      silent.push_back(test::ConnectFrom(server_->address(), "127.0.0." + std::to_string(a)));
      ASSERT_NE(silent.back(), nullptr);
    }
  }
  std::atomic<int> welcomed{0};
  std::vector<std::thread> tricklers;
  for (auto& trickler : trickling) {
    tricklers.emplace_back([&welcomed, stream = trickler.get()] {
      const std::string hello = net::EncodeMessage(net::Hello{});
      try {
        for (char byte : hello) {
          stream->WriteAll(&byte, 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        if (Outcome(*stream, false) == "welcome") ++welcomed;
      } catch (const net::NetError&) {
        // closed while it trickled
      }
    });
  }
  // Past the quarter of the hello timeout after which the oldest of them makes room.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1500));
  std::unique_ptr<Session> late;
  EXPECT_NO_THROW(late = Connect());
  if (late != nullptr) {
    EXPECT_NO_THROW(late->Execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_NO_THROW(steady->Execute("INSERT INTO t VALUES (2)"));
  int busy = 0;
  for (auto& stream : silent) {
    const std::string outcome = Outcome(*stream, true);
    if (outcome == "failure+closed") {
      ++busy;
    } else {
      EXPECT_EQ(outcome, "closed");
    }
  }
  for (std::thread& t : tricklers) t.join();
  EXPECT_EQ(welcomed.load(), 0);
  // How many are told so depends on how fast they came (an old one makes room for a new one):
  // some always are.
  EXPECT_GT(busy, 0) << server_->Log();
  EXPECT_NE(server_->Log().find("not through their hello and key yet"), std::string::npos);
}

// A client that goes before it moves the files of its conversion, or before its answer came,
// leaves nothing in the data directory; nor does a server process that went before this one.
TEST_F(ServerTest, ConversionsNoClientTookAreRemoved) {
  // What a process that died in a conversion left, before the server starts.
  const pid_t child = fork();
  if (child == 0) {
    os::TemporaryFile left(os::Env::Default(), data_ + "/LEFT.DBF");
    test::WriteFile(left.path(), "half a table");
    _exit(0);
  }
  ASSERT_EQ(test::WaitFor(child), 0);
  ASSERT_EQ(PrivateFiles().size(), 1u);
  Start();
  EXPECT_TRUE(PrivateFiles().empty());
  {
    auto session = Connect();
    session->Execute("CREATE TABLE t (id INTEGER, note MEMO)");
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += (rows.empty() ? "" : ", ") + std::string("(1, 'n')");
    session->Execute("INSERT INTO t VALUES " + rows);
  }
  size_t connections = 1;
  ASSERT_TRUE(WaitForDisconnects(connections));
  for (bool read_answer : {false, true}) {
    ++connections;
    auto stream = RawSession();
    ASSERT_NE(stream, nullptr);
    net::Frame frame;
    net::WriteMessage(*stream, net::OpenResult{"SELECT * FROM t"});
    ASSERT_TRUE(net::ReadFrame(*stream, &frame));
    ASSERT_EQ(frame.type, net::FrameType::kResultOpened);
    net::WriteMessage(*stream, net::Convert{net::DecodeMessage<net::ResultOpened>(frame).result_id,
                                            client_ + "/R.DBF"});
    if (read_answer) {
      ASSERT_TRUE(net::ReadFrame(*stream, &frame));
      ASSERT_EQ(frame.type, net::FrameType::kConverted);
      EXPECT_EQ(PrivateFiles().size(), 2u);  // the table and its memo, for the client to move
    }
    stream.reset();  // the client goes
    EXPECT_TRUE(WaitForDisconnects(connections));
    EXPECT_TRUE(PrivateFiles().empty()) << (read_answer ? "after" : "before") << " the answer";
  }
}

// A client that goes while its request runs, a conversion or a long statement, has it stopped at
// once: the conversion's files go, the statement's transaction is rolled back, its lock is free
// for the next client. Each request here would run without end.
TEST_F(ServerTest, TheRequestOfAClientThatWentStopsAtOnce) {
  Start();
  {
    auto session = Connect();
    session->Execute("CREATE TABLE counter (n INTEGER)");
    session->Execute("INSERT INTO counter VALUES (1)");
    session->Execute("CREATE TABLE big (n INTEGER)");
    session->Execute(
        "INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
        "WHERE x < 1000) SELECT x FROM c");
  }
  size_t connections = 1;
  ASSERT_TRUE(WaitForDisconnects(connections));
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  for (const bool convert : {true, false}) {
    SCOPED_TRACE(convert ? "conversion" : "statement in a transaction");
    ++connections;
    auto stream = RawSession();
    ASSERT_NE(stream, nullptr);
    net::Frame frame;
    if (convert) {
      // Its first row comes at once, the next after some 10^12 steps; its field is typed, so that
      // its files are written as the rows come.
      net::WriteMessage(*stream,
                        net::OpenResult{"SELECT a.n FROM big a, big b, big c, big d, big e WHERE "
                                        "b.n + c.n + d.n + e.n = 4 OR b.n + c.n + d.n + e.n < 0"});
      ASSERT_TRUE(net::ReadFrame(*stream, &frame));
      ASSERT_EQ(frame.type, net::FrameType::kResultOpened);
      net::WriteMessage(
          *stream,
          net::Convert{net::DecodeMessage<net::ResultOpened>(frame).result_id, client_ + "/R.DBF"});
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (PrivateFiles().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_FALSE(PrivateFiles().empty()) << "the conversion never began";
    } else {
      net::WriteMessage(*stream, net::Execute{"BEGIN"});
      net::WriteMessage(*stream, net::Execute{"UPDATE counter SET n = 2"});
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(net::ReadFrame(*stream, &frame));
      ASSERT_EQ(frame.type, net::FrameType::kDone);
      net::WriteMessage(*stream, net::Execute{"UPDATE counter SET n = 3 WHERE (" + endless +
                                              "SELECT count(*) FROM c) > 0"});
    }
    stream.reset();  // the client goes
    EXPECT_TRUE(WaitForDisconnects(connections)) << server_->Log();
    EXPECT_TRUE(PrivateFiles().empty());
  }
  EXPECT_EQ(Counter(), 1);
  Connect()->Execute("UPDATE counter SET n = n + 1");
  EXPECT_EQ(Counter(), 2);
}

// Clients each add `rounds` to a counter; lock refusals are allowed and counted, lost updates
// are not.
void RunWriters(const std::string& client, int clients, int rounds, int64_t* done, int* refused,
                std::vector<std::string>* other_errors) {
  std::atomic<int64_t> ok{0};
  std::atomic<int> locked{0};
  std::mutex errors_mutex;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      try {
        // Clients that connect all at once may find the places for those not through their
        // hello taken for a moment, on a loaded machine; they try again, as a host would.
        decltype(DbConnect(client, kServerRemote)) session;
        for (int attempt = 1; session == nullptr; ++attempt) {
          try {
            session = DbConnect(client, kServerRemote);
          } catch (const EngineError& e) {
            if (attempt == 200 || std::string(e.what()).find("server busy") == std::string::npos) {
              throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        for (int r = 0; r < rounds; ++r) {
          try {
            session->Execute("UPDATE counter SET n = n + 1");
            ++ok;
          } catch (const EngineError& e) {
            // Refusals under contention: the lock wait ran out, or the table file could not be
            // opened while another writer held it.
            const bool locked_on_open =
                e.code() == kErrTableFile &&
                std::string(e.what()).find("database is locked") != std::string::npos;
            if (e.code() != kErrLocked && !locked_on_open) throw;
            ++locked;
          }
        }
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        other_errors->push_back(e.what());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  *done = ok;
  *refused = locked;
}

TEST_F(ServerTest, ManyClientsWritingOneTableLoseNoUpdate) {
  // The clients all connect at once.
  Start({"--max-pending", "128", "--max-pending-per-address", "128"});
  Connect()->Execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  int64_t expected = 0;
  for (int clients : {2, 10}) {
    int64_t done = 0;
    int refused = 0;
    std::vector<std::string> errors;
    RunWriters(client_, clients, 50, &done, &refused, &errors);
    EXPECT_TRUE(errors.empty()) << clients << " clients: " << errors.front();
    EXPECT_EQ(done + refused, clients * 50);
    expected += done;
    EXPECT_EQ(Counter(), expected) << clients << " clients";
  }
}

// Clients of one server (sessions on threads of one process) and a process of its own on the data
// directory make one table name in different letter case at once: one of them makes the one file
// of that name, the others are refused as for an existing table (6003).
TEST_F(ServerTest, MakersOfOneNameInDifferentCaseLeaveOneFile) {
  Start();
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int c = 0; c < kClients; ++c) sessions.push_back(Connect());
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    const std::string forms[] = {"Race" + n, "RACE" + n, "race" + n};
    const std::string log = dir_ / ("local" + n + ".log");
    // The process reaches no server (nothing listens on port 1), so it works on the files.
    const pid_t local =
        test::Spawn({"/usr/bin/env", std::string(kServerVariable) + "=127.0.0.1:1", QBX_TOOL_PATH,
                     "exec", data_, "CREATE TABLE rAcE" + n + " (a INTEGER)"},
                    log);
    ASSERT_GT(local, 0);
    std::vector<std::string> outcomes(kClients);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        // The clients send their statements as nearly at once as they can.
        ++ready;
        while (ready < kClients) std::this_thread::yield();
        outcomes[c] =
            Failure([&] { sessions[c]->Execute("CREATE TABLE " + forms[c % 3] + " (a INTEGER)"); });
      });
    }
    for (std::thread& t : threads) t.join();
    int made = 0;
    if (test::WaitFor(local) == 0) {
      ++made;
    } else {
      EXPECT_NE(test::ReadFile(log).find("Error 6003"), std::string::npos) << test::ReadFile(log);
    }
    for (const std::string& outcome : outcomes) {
      if (outcome.empty()) {
        ++made;
      } else {
        EXPECT_EQ(outcome.rfind("Error 6003", 0), 0u) << outcome;
      }
    }
    EXPECT_EQ(made, 1) << "round " << round;
    int files = 0;
    for (const std::string& name : test::ListFiles(data_)) {
      files += os::EqualNoCase(name, "race" + n + ".qdt") ? 1 : 0;
    }
    EXPECT_EQ(files, 1) << "round " << round;
  }
  EXPECT_TRUE(PrivateFiles().empty());
}

TEST_F(ServerTest, WritersOfOneTableTakeTurnsAndNoneIsRefused) {
  // Writers of one table queue in the server and are committed together: none waits for the lock
  // as long as a statement may, so none is refused, and no client is left behind.
  // The clients all connect at once.
  Start({"--max-pending", "128", "--max-pending-per-address", "128"});
  Connect()->Execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  constexpr int kClients = 40, kRounds = 25;
  int64_t done = 0;
  int refused = 0;
  std::vector<std::string> errors;
  RunWriters(client_, kClients, kRounds, &done, &refused, &errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(done, kClients * kRounds);
  EXPECT_EQ(Counter(), kClients * kRounds);
}

TEST_F(ServerTest, EachWriterCommittedTogetherIsToldItsOwnOutcome) {
  // Every client inserts rows of its own and races the others for shared keys: of each shared key
  // exactly one insert is kept, the others are told the text a lone duplicate is told, and a
  // failure undoes nothing of anyone else's.
  // The clients all connect at once.
  Start({"--max-pending", "128", "--max-pending-per-address", "128"});
  auto setup = Connect();
  setup->Execute("CREATE TABLE t (id INTEGER PRIMARY KEY, owner INTEGER NOT NULL)");
  setup->Execute("INSERT INTO t VALUES (-1, -1)");
  const std::string duplicate = Failure([&] { setup->Execute("INSERT INTO t VALUES (-1, -1)"); });
  ASSERT_NE(duplicate.find("Error 6009"), std::string::npos) << duplicate;
  constexpr int kClients = 30, kRounds = 20;
  std::vector<int> kept(kClients, 0), own(kClients, 0);
  std::vector<std::string> unexpected(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      try {
        auto session = Connect();
        for (int r = 0; r < kRounds; ++r) {
          session->Execute("INSERT INTO t VALUES (" + std::to_string(1000 + (c + 1) * 100 + r) +
                           ", " + std::to_string(c) + ")");
          ++own[c];
          const std::string failure = Failure([&] {
            session->Execute("INSERT INTO t VALUES (" + std::to_string(r) + ", " +
                             std::to_string(c) + ")");
          });
          if (failure.empty()) {
            ++kept[c];
          } else if (failure != duplicate) {
            unexpected[c] = failure;
            return;
          }
        }
      } catch (const std::exception& e) {
        unexpected[c] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(unexpected[c], "") << "client " << c;
    EXPECT_EQ(own[c], kRounds) << "client " << c;
  }
  int kept_total = 0;
  for (int k : kept) kept_total += k;
  EXPECT_EQ(kept_total, kRounds);
  LocalSession local(data_);
  for (int c = 0; c < kClients; ++c) {
    auto rows = local.OpenCursor("SELECT count(*) FROM t WHERE owner = " + std::to_string(c) +
                                 " AND id < 1000");
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Get(0).integer, kept[c]) << "client " << c;
  }
  auto all = local.OpenCursor("SELECT count(*) FROM t");
  ASSERT_TRUE(all->Next());
  EXPECT_EQ(all->Get(0).integer, 1 + kClients * kRounds + kRounds);
}

TEST_F(ServerTest, ATransactionHoldingTheLockMakesWritersWaitAndThenRefusesThem) {
  // Writers queued behind a transaction that holds the table past the lock wait are each told
  // 6005; the transaction's statements are never committed with theirs.
  // The clients all connect at once.
  Start({"--max-pending", "128", "--max-pending-per-address", "128"});
  Connect()->Execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  auto holder = Connect();
  holder->Execute("BEGIN; UPDATE counter SET n = n + 1000");
  constexpr int kClients = 8;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      try {
        failures[c] = Failure([&] { Connect()->Execute("UPDATE counter SET n = n + 1"); });
      } catch (const std::exception& e) {
        failures[c] = std::string("connecting: ") + e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_NE(failures[c].find("Error 6005: table \"counter\" is locked"), std::string::npos)
        << failures[c];
    EXPECT_NE(failures[c].find("gave up after 5 seconds"), std::string::npos) << failures[c];
  }
  holder->Execute("ROLLBACK");
  // Writers that come while a transaction holds the table and goes back on itself keep theirs.
  holder->Execute("BEGIN; UPDATE counter SET n = n + 1000");
  std::atomic<int> done{0};
  threads.clear();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      try {
        Connect()->Execute("UPDATE counter SET n = n + 1");
        ++done;
      } catch (const EngineError& e) {
        EXPECT_EQ(e.code(), kErrLocked) << e.what();
      }
    });
  }
  holder->Execute("ROLLBACK");
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Counter(), done.load());
}

TEST_F(ServerTest, AClientKilledMidTransactionIsRolledBackAndItsLocksFreed) {
  Start();
  Connect()->Execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    auto session = DbConnect(client_, kServerRemote);
    session->Execute("BEGIN; UPDATE counter SET n = 100");
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Within the lock wait: the server lets go of the dead client's lock at once.
  auto session = Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(session->Execute("UPDATE counter SET n = n + 1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(Counter(), 1);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ServerTest, TheServerDyingLosesTheConnectionAndARestartServesAfresh) {
  Start();
  test::MessageLog log;
  InitDll(0);
  ASSERT_EQ(InitDB(client_.c_str(), 0), 103) << log.Take();
  EXPECT_EQ(ExecDB(0, "CREATE TABLE t (id INTEGER)"), 1);
  const std::string address = server_->address();
  server_->Signal(SIGKILL);
  server_->Wait();
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1)"), -1);
  EXPECT_NE(std::string(getLastErrorDB())
                .find("Error 5004: the connection to the server at " + address + " was lost"),
            std::string::npos)
      << getLastErrorDB();
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1)"), -1);  // no reconnect inside an export
  EXPECT_EQ(CloseDB(), 1);
  EXPECT_EQ(InitDB(client_.c_str(), 0), -1);
  EXPECT_NE(log.Take().find("remote server at " + address), std::string::npos);
  CloseDB();
  Start();
  ASSERT_EQ(InitDB(client_.c_str(), 0), 103) << log.Take();
  EXPECT_EQ(ExecDB(0, "INSERT INTO t VALUES (1)"), 1) << getLastErrorDB();
  EXPECT_EQ(CloseDB(), 1);
}

TEST_F(ServerTest, StopRequestRollsBackOpenTransactionsAndExitsZero) {
  Start();
  auto session = Connect();
  session->Execute("CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)");
  session->Execute("BEGIN; UPDATE counter SET n = 7");
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Log();
  EXPECT_EQ(Counter(), 0);
  EXPECT_NE(Failure([&] { session->Execute("COMMIT"); }).find("Error 5004"), std::string::npos);
  const std::string log = server_->Log();
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

TEST_F(ServerTest, ServerTypesTriedInOrderAndEachFailureNamed) {
  setenv(kServerVariable, "127.0.0.1:1", 1);
  setenv(kInternetServerVariable, "127.0.0.1:1", 1);
  const std::string failure = Failure([&] { DbConnect(data_, kServerRemote | kServerInternet); });
  unsetenv(kInternetServerVariable);
  EXPECT_NE(failure.find("Error 5003"), std::string::npos) << failure;
  EXPECT_NE(failure.find("remote server at 127.0.0.1:1: connection refused"), std::string::npos)
      << failure;
  EXPECT_NE(failure.find("Internet server at 127.0.0.1:1"), std::string::npos) << failure;
  EXPECT_NO_THROW(DbConnect(data_, kServerRemote | kServerLocal));
}

}  // namespace
}  // namespace qbx::engine
