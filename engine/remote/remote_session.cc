// The remote session: requests to the database server and their answers.
#include "engine/remote/remote_session.h"

#include <chrono>
#include <deque>
#include <exception>

#include "net/auth.h"
#include "net/read_ahead.h"
#include "net/socket_stream.h"
#include "net/tls_stream.h"
#include "os/os.h"
#include "os/socket.h"

namespace qbx::engine {

namespace {

// The error the server's engine raised, as the failure answer carries it.
[[noreturn]] void Raise(const net::Failure& failure) {
  // A code of zero or below is no engine error number, so its text travels as a plain Exception; a
  // positive code keeps its number in an EngineError.
  if (failure.code <= 0) throw Exception(failure.text);
  throw EngineError(failure.code, failure.text);
}

// A statement too long for a request is refused before anything is sent: the engine's bound on
// statements is what a request can carry.
static_assert(kMaxStatementLength == net::kMaxTextSize);
void CheckStatement(const std::string& sql) { CheckStatementLength(sql); }

// What a request waits for, in the words of a lost connection's message.
std::string Awaited(const net::Open&) { return "the opening of the data directory"; }
std::string Awaited(const net::Execute&) { return "the result of a statement"; }
std::string Awaited(const net::OpenResult&) { return "the result set of a query"; }
std::string Awaited(const net::Convert&) { return "the conversion of a result set to a table"; }
std::string Awaited(const net::FindTable&) { return "a table's lookup"; }
std::string Awaited(const net::CopyStructure&) { return "the copy of a table's structure"; }
std::string Awaited(const net::BeginLoad&) { return "the start of a table load"; }
std::string Awaited(const net::LoadRows&) { return "the storing of a table load's rows"; }
std::string Awaited(const net::FinishLoad&) { return "the end of a table load"; }
std::string Awaited(const net::AbandonLoad&) { return "the end of a table load"; }

// The version a server that refused the hello's says it speaks, or 0.
uint16_t SpokenVersion(const net::Failure& failure) {
  const std::string said = "the server speaks protocol version ";
  if (failure.text.rfind(said, 0) != 0) return 0;
  const size_t end = failure.text.find(',', said.size());
  const std::string number = failure.text.substr(said.size(), end - said.size());
  if (number.empty() || number.size() > 4 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(number));
}

// Whole seconds print without decimals: 5000 gives "5". Other values go through
// std::to_string(double) with its six decimals, so 1500 gives "1.500000".
std::string Seconds(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000.0);
}

}  // namespace

// A result set known by the number the server gave it. It keeps a bare pointer to its session and
// writes through it on destruction, so the session must outlive its result sets.
class RemoteSession::RemoteResult : public ResultSet {
 public:
  RemoteResult(RemoteSession* session, uint32_t id) : session_(session), id_(id) {}
  // No message is sent from here: the id waits in closed_results_ until the next Exchange puts it
  // in front of its request.
  ~RemoteResult() override { session_->closed_results_.push_back(id_); }
  RemoteSession* session() const { return session_; }
  uint32_t id() const { return id_; }

 private:
  RemoteSession* session_;
  uint32_t id_;
};

// A load's rows go ahead: AddAhead sends a batch and reads the answers of the batches before it
// only while more than kMaxBatchesAhead are unanswered, so the server stores one batch while the
// next is on the way. The answers come in order; the first refusal or failure among them is the
// one storing the batches in turn would have met, and the batches sent behind it are answered
// "is over" by the server, answers that are read and passed over before the next request.
class RemoteSession::RemoteLoad : public TableLoad {
 public:
  explicit RemoteLoad(RemoteSession* session) : session_(session) {}
  ~RemoteLoad() override {
    session_->load_open_ = false;
    if (finished_ || !session_->lost_.empty()) return;
    try {
      PassOver();
      session_->Call(net::AbandonLoad{});
    } catch (const EngineError&) {
      // The server abandons the load with the connection too.
    }
  }

  void Add(const LoadRows& rows) override {
    Unwrapped([this] { Settle(); });
    CheckSize(rows);
    const net::RowsLoaded answer = session_->Call(net::LoadRows{rows.rows(), rows.data()});
    if (answer.refused_row != 0) Refused(answer);
  }

  void AddAhead(const LoadRows& rows) override {
    const uint64_t batch = batches_ahead_++;
    try {
      CheckSize(rows);
      PassOver();  // the answers behind a failure met before
    } catch (...) {
      throw BatchFailed(batch, std::current_exception());
    }
    try {
      session_->Guard(Awaited(net::LoadRows{}), [&] { Send(rows); });
    } catch (...) {
      // The connection is lost: an answer that came before tells what happened first.
      const std::exception_ptr lost = std::current_exception();
      try {
        session_->stream_->SetTimeout(100);  // what has come is here already
      } catch (const std::exception&) {
      }
      while (!unanswered_.empty()) ReadAnswer(lost);
      throw BatchFailed(batch, lost);
    }
    unanswered_.push_back(batch);
    while (unanswered_.size() > kMaxBatchesAhead) ReadAnswer(nullptr);
  }

  void Settle() override {
    while (!unanswered_.empty()) ReadAnswer(nullptr);
  }

  void Finish() override {
    Unwrapped([this] { Settle(); });
    PassOver();
    session_->Call(net::FinishLoad{});
    finished_ = true;
  }

 private:
  // The rows go in frames of their own; a host sends them in batches far below a frame.
  static void CheckSize(const LoadRows& rows) {
    if (rows.data().size() > net::kMaxFrameSize - 5) {
      throw EngineError(kErrSql, "rows of " + std::to_string(rows.data().size()) +
                                     " bytes are more than one request to the server holds (" +
                                     std::to_string(net::kMaxFrameSize - 5) + ")");
    }
  }

  [[noreturn]] static void Refused(const net::RowsLoaded& answer) {
    if (answer.code <= 0) throw Exception(answer.text);
    throw RowRefused(answer.refused_row - 1, answer.code, answer.text);
  }

  // Runs `work`, throwing the failure a BatchFailed carries in its place.
  template <typename Work>
  static void Unwrapped(const Work& work) {
    try {
      work();
    } catch (const BatchFailed& failed) {
      std::rethrow_exception(failed.error());
    }
  }

  // A LoadRows frame, its rows written from where they are.
  void Send(const LoadRows& rows) {
    session_->sending_ = true;
    net::WriteLoadRows(*session_->stream_, rows.rows(), rows.data());
    session_->sending_ = false;
  }

  // Reads the answer of the oldest batch unanswered and throws BatchFailed when it is a refusal
  // or a failure. With `lost`, the connection was lost already: answers that came before are
  // read as far as they go, and then `lost` is thrown for the oldest batch still unanswered.
  void ReadAnswer(const std::exception_ptr& lost) {
    const uint64_t batch = unanswered_.front();
    net::RowsLoaded answer;
    net::Failure failure;
    bool answered = false;
    try {
      if (lost) {
        answered = session_->Receive(&answer, &failure);
      } else {
        session_->Guard(Awaited(net::LoadRows{}),
                        [&] { answered = session_->Receive(&answer, &failure); });
      }
    } catch (...) {
      unanswered_.clear();
      throw BatchFailed(batch, lost ? lost : std::current_exception());
    }
    unanswered_.pop_front();
    if (answered && answer.refused_row == 0) return;
    over_ = true;
    try {
      if (!answered) Raise(failure);
      Refused(answer);
    } catch (...) {
      throw BatchFailed(batch, std::current_exception());
    }
  }

  // After a failure: reads the answers still to come, which say only that the load is over.
  void PassOver() {
    if (!over_) return;
    session_->Guard(Awaited(net::LoadRows{}), [&] {
      net::RowsLoaded answer;
      net::Failure failure;
      for (; !unanswered_.empty(); unanswered_.pop_front()) session_->Receive(&answer, &failure);
    });
  }

  RemoteSession* session_;
  std::deque<uint64_t> unanswered_;  // the batches sent, oldest first, whose answers are to come
  bool over_ = false;                // an answer was a refusal or a failure
  bool finished_ = false;
};

std::unique_ptr<RemoteSession> RemoteSession::Connect(os::Env* env, const std::string& address,
                                                      const std::string& connect_path,
                                                      const std::string& key_file, int timeout_ms,
                                                      int wait_ms, const std::string& tls_ca_file) {
  uint16_t older = 0;
  std::unique_ptr<RemoteSession> session =
      ConnectAs(env, address, connect_path, key_file, timeout_ms, wait_ms, tls_ca_file,
                net::kProtocolVersion, &older);
  // A server of an older version refused this one and closed: it is spoken to in its own.
  if (session == nullptr) {
    session = ConnectAs(env, address, connect_path, key_file, timeout_ms, wait_ms, tls_ca_file,
                        older, nullptr);
  }
  return session;
}

std::unique_ptr<RemoteSession> RemoteSession::ConnectAs(os::Env* env, const std::string& address,
                                                        const std::string& connect_path,
                                                        const std::string& key_file, int timeout_ms,
                                                        int wait_ms, const std::string& tls_ca_file,
                                                        uint16_t version, uint16_t* older) {
  const auto start = std::chrono::steady_clock::now();
  auto time_left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    return std::max(100, timeout_ms - static_cast<int>(spent));
  };
  std::unique_ptr<RemoteSession> session;
  bool keep_alive = false;
  // Until the data directory is open, any failure means this server cannot serve the session,
  // and there is no session on the server to close.
  auto unavailable = [&session](const std::string& why) {
    if (session != nullptr) session->lost_ = why;
    return ServerUnavailable(why);
  };
  try {
    std::unique_ptr<net::SocketStream> socket =
        net::SocketStream::Connect(env, address, timeout_ms);
    socket->SetKeepAlive(wait_ms);
    std::unique_ptr<net::Stream> stream = std::move(socket);
    if (!tls_ca_file.empty()) {
      std::string host;
      uint16_t port = 0;
      os::SplitHostPort(address, &host, &port);  // Connect has read it already
      stream = net::TlsConnect(std::move(stream), host, tls_ca_file, time_left());
    }
    // The answers of requests sent together come together: read in one read.
    stream = std::make_unique<net::ReadAheadStream>(std::move(stream));
    stream->SetTimeout(time_left());
    session = std::make_unique<RemoteSession>(std::move(stream), address, wait_ms);
    net::Welcome welcome;
    net::Failure failure;
    net::Hello hello;
    hello.version = version;
    hello.wait_ms = static_cast<uint32_t>(wait_ms);
    if (!session->Exchange(hello, &welcome, &failure)) {
      const uint16_t spoken = SpokenVersion(failure);
      if (older != nullptr && spoken >= net::kOldestProtocolVersion && spoken < version) {
        session->lost_ = failure.text;
        *older = spoken;
        return nullptr;
      }
      throw unavailable(failure.text);
    }
    session->version_ = welcome.version;
    // A server that sends no Working frames (an older one) is waited for without end while a
    // request runs; the system's probes still find a dead connection within the wait.
    keep_alive = welcome.keep_alive_ms.value_or(0) > 0;
    if (!welcome.nonce.empty()) {
      if (key_file.empty()) {
        throw unavailable(std::string("the server asks for a key, and no key file is set in ") +
                          kServerKeyFileVariable);
      }
      const net::Auth auth{net::KeyProof(net::ReadKeyFile(key_file), welcome.nonce)};
      net::Done done;
      if (!session->Exchange(auth, &done, &failure)) throw unavailable(failure.text);
    }
  } catch (const net::ProtocolError&) {
    throw unavailable("the server does not speak this engine's protocol");
  } catch (const net::NetError& e) {
    throw unavailable(e.what());
  }
  session->stream_->SetTimeout(keep_alive ? wait_ms : 0);
  session->Call(net::Open{connect_path});
  return session;
}

RemoteSession::RemoteSession(std::unique_ptr<net::Stream> stream, std::string address, int wait_ms)
    : stream_(std::move(stream)), address_(std::move(address)), wait_ms_(wait_ms) {}

RemoteSession::~RemoteSession() {
  if (!lost_.empty()) return;
  try {
    // A short limit keeps a silent server from holding up the destruction for long.
    stream_->SetTimeout(1000);
    net::WriteMessage(*stream_, net::Close{});
    net::Frame answer;
    net::ReadFrame(*stream_, &answer);
  } catch (const std::exception&) {
    // The server has gone: there is nothing left to close.
  }
}

void RemoteSession::Lose(const std::string& why) {
  // lost_ keeps the bare reason, not the whole message, so when Call passes it in again the later
  // error reads the same as the first and does not nest.
  lost_ = why;
  throw EngineError(kErrConnectionLost,
                    "the connection to the server at " + address_ + " was lost (" + why + ")");
}

void RemoteSession::LoseSilent(const std::string& awaited) {
  // sending_ is still true when WriteAll threw, because the line that clears it was not reached;
  // that tells a stalled write from a missing answer.
  const std::string why = sending_ ? "the server at " + address_ + " took no data within " +
                                         Seconds(wait_ms_) + " s while sending the request for " +
                                         awaited
                                   : "no answer from " + address_ + " within " + Seconds(wait_ms_) +
                                         " s while waiting for " + awaited;
  lost_ = why;
  throw EngineError(kErrConnectionLost, why);
}

void RemoteSession::Send(const std::string& requests) {
  std::string bytes;
  for (uint32_t id : closed_results_) {
    bytes += net::EncodeMessage(net::CloseResult{id});
  }
  const size_t pending_closes = closed_results_.size();
  closed_results_.clear();
  bytes += requests;
  sending_ = true;
  stream_->WriteAll(bytes.data(), bytes.size());
  sending_ = false;
  net::Done done;
  net::Failure failure;
  for (size_t i = 0; i < pending_closes; ++i) Receive(&done, &failure);
}

template <typename Answer>
bool RemoteSession::Receive(Answer* answer, net::Failure* failure) {
  net::Frame frame;
  do {
    if (!net::ReadFrame(*stream_, &frame)) throw net::NetError("the server closed it");
    if (frame.type == net::FrameType::kWorking) net::DecodeMessage<net::Working>(frame);
  } while (frame.type == net::FrameType::kWorking);
  return net::DecodeAnswer(frame, answer, failure);
}

template <typename Request>
bool RemoteSession::Exchange(const Request& request, typename Request::Answer* answer,
                             net::Failure* failure) {
  Send(net::EncodeMessage(request));
  return Receive(answer, failure);
}

template <typename Work>
void RemoteSession::Guard(const std::string& awaited, const Work& work) {
  if (!lost_.empty()) Lose(lost_);
  try {
    work();
  } catch (const net::ProtocolError& e) {
    Lose(std::string("an answer out of protocol: ") + e.what());
  } catch (const net::TimeoutError&) {
    LoseSilent(awaited);
  } catch (const net::NetError& e) {
    Lose(e.what());
  }
}

template <typename Request>
typename Request::Answer RemoteSession::Call(const Request& request) {
  typename Request::Answer answer;
  net::Failure failure;
  bool answered = false;
  Guard(Awaited(request), [&] { answered = Exchange(request, &answer, &failure); });
  if (!answered) Raise(failure);
  return answer;
}

void RemoteSession::Execute(const std::string& sql) {
  CheckStatement(sql);
  Call(net::Execute{sql});
}

std::unique_ptr<ResultSet> RemoteSession::Open(const std::string& sql) {
  CheckStatement(sql);
  const uint32_t id = Call(net::OpenResult{sql}).result_id;
  // The id 0 says that the statement produced no result set.
  if (id == 0) return nullptr;
  return std::make_unique<RemoteResult>(this, id);
}

ConvertedTable RemoteSession::ConvertTable(ResultSet& result, const std::string& path) {
  auto* remote = dynamic_cast<RemoteResult*>(&result);
  // An id has meaning just in the server session that issued it, so a result of another
  // RemoteSession is refused as well as one of another class.
  if (remote == nullptr || remote->session() != this) {
    throw EngineError(kErrSql, "the result set to convert is not one of this session");
  }
  const net::Converted answer = Call(net::Convert{remote->id(), path});
  return ConvertedTable{answer.table_path, answer.memo_path};
}

ConvertedTable RemoteSession::OpenAndConvert(const std::string& sql, const std::string& path,
                                             std::unique_ptr<ResultSet>* result) {
  if (version_ < net::kLatestResultVersion) return Session::OpenAndConvert(sql, path, result);
  CheckStatement(sql);
  result->reset();
  // The conversion goes right behind the query, in the same write: one round trip. When the
  // query fails or gives no result set, the server fails the conversion too, and that answer is
  // passed over.
  const net::OpenResult open{sql};
  const net::Convert convert{net::Convert::kLatestResult, path};
  net::ResultOpened opened;
  net::Converted converted;
  net::Failure open_failure, convert_failure;
  bool open_answered = false, convert_answered = false;
  std::string awaited = Awaited(open);
  Guard(awaited, [&] {
    Send(net::EncodeMessage(open) + net::EncodeMessage(convert));
    open_answered = Receive(&opened, &open_failure);
    // The result set is the caller's from here, as after an Open, whatever the conversion meets.
    if (open_answered && opened.result_id != 0) {
      *result = std::make_unique<RemoteResult>(this, opened.result_id);
    }
    awaited = Awaited(convert);
    convert_answered = Receive(&converted, &convert_failure);
  });
  if (!open_answered) Raise(open_failure);
  if (opened.result_id == 0) return ConvertedTable{};
  if (!convert_answered) Raise(convert_failure);
  return ConvertedTable{converted.table_path, converted.memo_path};
}

TableFile RemoteSession::FindTable(const std::string& name_or_path) {
  const net::TableFound answer = Call(net::FindTable{name_or_path});
  return TableFile{answer.path, answer.name};
}

void RemoteSession::CopyTableStructure(const TableFile& table, const std::string& target_path) {
  Call(net::CopyStructure{table.path, table.name, target_path});
}

}  // namespace qbx::engine

namespace qbx::engine {

std::unique_ptr<TableLoad> RemoteSession::BeginLoad(const std::string& create_table) {
  if (version_ < net::kTableLoadVersion) {
    throw EngineError(kErrNoServer, "the server at " + address_ + " speaks protocol version " +
                                        std::to_string(version_) +
                                        ", which has no table loads; a server of version " +
                                        std::to_string(net::kTableLoadVersion) + " has them");
  }
  if (load_open_) throw EngineError(kErrSql, "a table load is open on this session already");
  CheckStatement(create_table);
  Call(net::BeginLoad{create_table});
  load_open_ = true;
  return std::make_unique<RemoteLoad>(this);
}

}  // namespace qbx::engine
