// The remote session: requests to the database server and their answers.
#include "engine/remote_session.h"

#include <chrono>

#include "net/auth.h"
#include "net/socket_stream.h"
#include "net/tls_stream.h"
#include "os/os.h"
#include "os/socket.h"

namespace qbx::engine {

using net::FrameType;
using net::PayloadReader;
using net::PayloadWriter;

// Stands for a result set held by the server and carries no rows itself. The session pointer is
// not owned, and the session has to outlive the object.
class RemoteSession::RemoteResult : public ResultSet {
 public:
  RemoteResult(RemoteSession* session, uint32_t id) : session_(session), id_(id) {}
  // Queues the id instead of sending it, so that destroying a result set does no network traffic;
  // the next Call delivers it.
  ~RemoteResult() override { session_->closed_results_.push_back(id_); }
  RemoteSession* session() const { return session_; }
  uint32_t id() const { return id_; }

 private:
  RemoteSession* session_;
  uint32_t id_;
};

// Turns a failure payload, a signed 32-bit code followed by a text, into an exception. Every path
// throws: a ProtocolError raised by the reader for a malformed payload, an Exception, or an
// EngineError.
void ThrowFailure(const std::string& payload) {
  PayloadReader reader(payload);
  const int32_t code = reader.I32();
  std::string message = reader.Text();
  reader.End();
  if (code <= 0) throw Exception(message);
  // The number already travels in the code, so a text that repeats it is shortened: code 12 with
  // "Error 12: disk full" leaves "disk full". A prefix with another number stays.
  const std::string prefix = "Error " + std::to_string(code) + ": ";
  if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  throw EngineError(code, message);
}

std::unique_ptr<RemoteSession> RemoteSession::Connect(const std::string& address,
                                                      const std::string& connect_path,
                                                      const std::string& key_file, int timeout_ms,
                                                      const std::string& tls_ca_file) {
  const auto start = std::chrono::steady_clock::now();
  // Gives what remains of timeout_ms for the next step, at least 100 ms: after 2950 of 3000 ms it
  // returns 100, not 50.
  auto time_left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    return std::max(100, timeout_ms - static_cast<int>(spent));
  };
  std::unique_ptr<net::Stream> stream;
  // Declared outside the try block because the welcome is decoded in a second one, after the
  // network step is over.
  net::Frame welcome;
  try {
    stream = net::SocketStream::Connect(address, timeout_ms);
    if (!tls_ca_file.empty()) {
      std::string host;
      uint16_t port = 0;
      os::SplitHostPort(address, &host, &port);  // Connect has read it already
      stream = net::TlsConnect(std::move(stream), host, tls_ca_file, time_left());
    }
    stream->SetTimeout(time_left());
    net::WriteFrame(*stream, FrameType::kHello,
                    PayloadWriter().U32(net::kProtocolMagic).U16(net::kProtocolVersion).data());
    if (!net::ReadFrame(*stream, &welcome)) {
      throw net::NetError("the server closed the connection without answering");
    }
  } catch (const net::ProtocolError&) {
    throw ServerUnavailable("the server does not speak this engine's protocol");
  } catch (const net::NetError& e) {
    throw ServerUnavailable(e.what());
  }
  bool key_required = false;
  std::string nonce;
  try {
    // The server may answer the hello with a failure. What ThrowFailure raises is caught below and
    // becomes ServerUnavailable with the same text, its code dropped.
    if (welcome.type == FrameType::kFailure) ThrowFailure(welcome.payload);
    if (welcome.type != FrameType::kWelcome) throw net::ProtocolError("not a welcome");
    PayloadReader reader(welcome.payload);
    reader.U16();  // the server's version, which answered ours
    // The reads follow the payload's layout: version, key flag, then the nonce if the flag is set.
    // End() comes last, when nothing more is expected.
    key_required = reader.U8() != 0;
    if (key_required) nonce = reader.Bytes(net::kNonceSize);
    reader.End();
  } catch (const net::ProtocolError&) {
    throw ServerUnavailable("the server does not speak this engine's protocol");
  } catch (const Exception& e) {
    throw ServerUnavailable(e.what());
  }
  // The session is built once the welcome has been understood, so an earlier failure runs no
  // session destructor and sends no Close.
  auto session = std::make_unique<RemoteSession>(std::move(stream), address);
  if (key_required) {
    if (key_file.empty()) {
      throw ServerUnavailable(
          "the server asks for a key, and no key file is set in QUILBREX_SERVER_KEY_FILE");
    }
    std::string key;
    try {
      key = net::ReadKeyFile(key_file);
    } catch (const net::NetError& e) {
      throw ServerUnavailable(e.what());
    }
    try {
      // Call reports a lost connection or a numbered refusal as an EngineError; during the connect
      // both mean that this server cannot be used, hence the change of type.
      session->Call(FrameType::kAuth, net::KeyProof(key, nonce), FrameType::kDone);
    } catch (const EngineError& e) {
      throw ServerUnavailable(e.what());
    }
  }
  // Zero lifts the limit set for the connect, so a long-running statement is not cut off by it.
  session->stream_->SetTimeout(0);
  // Runs outside the handlers above: an error in opening the directory reaches the caller with its
  // own number, not as ServerUnavailable.
  session->Call(FrameType::kOpen, PayloadWriter().Text(connect_path).data(), FrameType::kDone);
  return session;
}

RemoteSession::RemoteSession(std::unique_ptr<net::Stream> stream, std::string address)
    : stream_(std::move(stream)), address_(std::move(address)) {}

RemoteSession::~RemoteSession() {
  if (!lost_.empty()) return;
  try {
    // One second at most for the write and for the answer, so that a server that hangs cannot
    // block the destructor without end.
    stream_->SetTimeout(1000);
    net::WriteFrame(*stream_, FrameType::kClose, "");
    net::Frame answer;
    net::ReadFrame(*stream_, &answer);
  } catch (const std::exception&) {
    // The server has gone: there is nothing left to close.
  }
}

void RemoteSession::Lose(const std::string& why) {
  // The reason is stored before the throw; from then on Call refuses at its first line and the
  // destructor sends nothing.
  lost_ = why;
  throw EngineError(kErrConnectionLost,
                    "the connection to the server at " + address_ + " was lost (" + why + ")");
}

// Sends the queued closes and one request in a single write, then returns the answer if it has the
// expected type. A well-formed failure answer is thrown and leaves the session usable; network and
// protocol faults lose it.
net::Frame RemoteSession::Call(FrameType type, const std::string& payload, FrameType expected) {
  if (!lost_.empty()) Lose(lost_);
  std::string bytes;
  for (uint32_t id : closed_results_) {
    bytes += net::EncodeFrame(FrameType::kCloseResult, PayloadWriter().U32(id).data());
  }
  const size_t pending_closes = closed_results_.size();
  closed_results_.clear();
  bytes += net::EncodeFrame(type, payload);
  net::Frame answer;
  try {
    stream_->WriteAll(bytes.data(), bytes.size());
    // Reads one answer per queued close plus the request's own, each overwriting the one before:
    // with three closes pending the fourth answer is kept. Stopping sooner would hand the next
    // request a stale answer.
    for (size_t i = 0; i <= pending_closes; ++i) {
      // Lose throws an EngineError, which the NetError handler below does not catch, so the reason
      // is recorded once.
      if (!net::ReadFrame(*stream_, &answer)) Lose("the server closed it");
    }
  } catch (const net::NetError& e) {
    Lose(e.what());
  }
  if (answer.type == FrameType::kFailure) {
    try {
      ThrowFailure(answer.payload);
    } catch (const net::ProtocolError& e) {
      // Reached when the failure payload itself is malformed; a readable failure leaves through
      // ThrowFailure's own exception.
      Lose(std::string("an answer out of protocol: ") + e.what());
    }
  }
  // An answer of another type means that the two sides are out of step, so the session is given
  // up.
  if (answer.type != expected) Lose("an answer out of protocol");
  return answer;
}

void RemoteSession::Execute(const std::string& sql) {
  // Checked before Call, so nothing has been sent and the session can go on with a shorter
  // statement.
  if (sql.size() > net::kMaxTextSize) {
    throw EngineError(kErrSql, "a statement of " + std::to_string(sql.size()) +
                                   " bytes is longer than the server accepts (" +
                                   std::to_string(net::kMaxTextSize) + ")");
  }
  Call(FrameType::kExecute, PayloadWriter().Text(sql).data(), FrameType::kDone);
}

std::unique_ptr<ResultSet> RemoteSession::Open(const std::string& sql) {
  if (sql.size() > net::kMaxTextSize) {
    throw EngineError(kErrSql, "a statement of " + std::to_string(sql.size()) +
                                   " bytes is longer than the server accepts (" +
                                   std::to_string(net::kMaxTextSize) + ")");
  }
  const net::Frame answer =
      Call(FrameType::kOpenResult, PayloadWriter().Text(sql).data(), FrameType::kResultOpened);
  uint32_t id = 0;
  try {
    PayloadReader reader(answer.payload);
    id = reader.U32();
    reader.End();
  } catch (const net::ProtocolError& e) {
    Lose(std::string("an answer out of protocol: ") + e.what());
  }
  // Zero is the server's sign for a statement without a result set.
  if (id == 0) return nullptr;
  return std::make_unique<RemoteResult>(this, id);
}

ConvertedTable RemoteSession::ConvertTable(ResultSet& result, const std::string& path,
                                           TableType type) {
  auto* remote = dynamic_cast<RemoteResult*>(&result);
  // Both the class and the owning session are checked, because the id sent below is looked up
  // among the results of this connection.
  if (remote == nullptr || remote->session() != this) {
    throw EngineError(kErrSql, "the result set to convert is not one of this session");
  }
  // The fields go out in the order id, table type, path, which the server's decoding depends on.
  const net::Frame answer =
      Call(FrameType::kConvert,
           PayloadWriter().U32(remote->id()).U8(static_cast<uint8_t>(type)).Text(path).data(),
           FrameType::kConverted);
  ConvertedTable converted;
  try {
    PayloadReader reader(answer.payload);
    converted.table_path = reader.Text();
    // The two texts are read in the order table, then memo; swapping the reads would swap the
    // paths without any error.
    converted.memo_path = reader.Text();
    reader.End();
  } catch (const net::ProtocolError& e) {
    Lose(std::string("an answer out of protocol: ") + e.what());
  }
  return converted;
}

TableFile RemoteSession::FindTable(const std::string& name_or_path) {
  const net::Frame answer = Call(FrameType::kFindTable, PayloadWriter().Text(name_or_path).data(),
                                 FrameType::kTableFound);
  TableFile table;
  try {
    PayloadReader reader(answer.payload);
    table.path = reader.Text();
    table.name = reader.Text();
    reader.End();
  } catch (const net::ProtocolError& e) {
    Lose(std::string("an answer out of protocol: ") + e.what());
  }
  return table;
}

void RemoteSession::CopyTableStructure(const TableFile& table, const std::string& target_path) {
  Call(FrameType::kCopyStructure,
       PayloadWriter().Text(table.path).Text(table.name).Text(target_path).data(),
       FrameType::kDone);
}

}  // namespace qbx::engine
