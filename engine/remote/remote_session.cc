// The remote session: requests to the database server and their answers.
#include "engine/remote/remote_session.h"

#include <chrono>

#include "net/auth.h"
#include "net/socket_stream.h"
#include "net/tls_stream.h"
#include "os/os.h"
#include "os/socket.h"

namespace qbx::engine {

namespace {

// The error the server's engine raised, as the failure answer carries it.
[[noreturn]] void Raise(const net::Failure& failure) {
  if (failure.code <= 0) throw Exception(failure.text);
  throw EngineError(failure.code, failure.text);
}

// A statement too long for a request is refused before anything is sent.
void CheckStatement(const std::string& sql) {
  if (sql.size() > net::kMaxTextSize) {
    throw EngineError(kErrSql, "a statement of " + std::to_string(sql.size()) +
                                   " bytes is longer than the server accepts (" +
                                   std::to_string(net::kMaxTextSize) + ")");
  }
}

}  // namespace

class RemoteSession::RemoteResult : public ResultSet {
 public:
  RemoteResult(RemoteSession* session, uint32_t id) : session_(session), id_(id) {}
  ~RemoteResult() override { session_->closed_results_.push_back(id_); }
  RemoteSession* session() const { return session_; }
  uint32_t id() const { return id_; }

 private:
  RemoteSession* session_;
  uint32_t id_;
};

std::unique_ptr<RemoteSession> RemoteSession::Connect(os::Env* env, const std::string& address,
                                                      const std::string& connect_path,
                                                      const std::string& key_file, int timeout_ms,
                                                      const std::string& tls_ca_file) {
  const auto start = std::chrono::steady_clock::now();
  auto time_left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    return std::max(100, timeout_ms - static_cast<int>(spent));
  };
  std::unique_ptr<RemoteSession> session;
  // Until the data directory is open, any failure means this server cannot serve the session,
  // and there is no session on the server to close.
  auto unavailable = [&session](const std::string& why) {
    if (session != nullptr) session->lost_ = why;
    return ServerUnavailable(why);
  };
  try {
    std::unique_ptr<net::Stream> stream = net::SocketStream::Connect(env, address, timeout_ms);
    if (!tls_ca_file.empty()) {
      std::string host;
      uint16_t port = 0;
      os::SplitHostPort(address, &host, &port);  // Connect has read it already
      stream = net::TlsConnect(std::move(stream), host, tls_ca_file, time_left());
    }
    stream->SetTimeout(time_left());
    session = std::make_unique<RemoteSession>(std::move(stream), address);
    net::Welcome welcome;
    net::Failure failure;
    if (!session->Exchange(net::Hello{}, &welcome, &failure)) throw unavailable(failure.text);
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
  session->stream_->SetTimeout(0);
  session->Call(net::Open{connect_path});
  return session;
}

RemoteSession::RemoteSession(std::unique_ptr<net::Stream> stream, std::string address)
    : stream_(std::move(stream)), address_(std::move(address)) {}

RemoteSession::~RemoteSession() {
  if (!lost_.empty()) return;
  try {
    stream_->SetTimeout(1000);
    net::WriteMessage(*stream_, net::Close{});
    net::Frame answer;
    net::ReadFrame(*stream_, &answer);
  } catch (const std::exception&) {
    // The server has gone: there is nothing left to close.
  }
}

void RemoteSession::Lose(const std::string& why) {
  lost_ = why;
  throw EngineError(kErrConnectionLost,
                    "the connection to the server at " + address_ + " was lost (" + why + ")");
}

template <typename Request>
bool RemoteSession::Exchange(const Request& request, typename Request::Answer* answer,
                             net::Failure* failure) {
  std::string bytes;
  for (uint32_t id : closed_results_) {
    bytes += net::EncodeMessage(net::CloseResult{id});
  }
  const size_t pending_closes = closed_results_.size();
  closed_results_.clear();
  bytes += net::EncodeMessage(request);
  stream_->WriteAll(bytes.data(), bytes.size());
  net::Frame frame;
  for (size_t i = 0; i <= pending_closes; ++i) {
    if (!net::ReadFrame(*stream_, &frame)) throw net::NetError("the server closed it");
  }
  return net::DecodeAnswer(frame, answer, failure);
}

template <typename Request>
typename Request::Answer RemoteSession::Call(const Request& request) {
  if (!lost_.empty()) Lose(lost_);
  typename Request::Answer answer;
  net::Failure failure;
  try {
    if (Exchange(request, &answer, &failure)) return answer;
  } catch (const net::ProtocolError& e) {
    Lose(std::string("an answer out of protocol: ") + e.what());
  } catch (const net::NetError& e) {
    Lose(e.what());
  }
  Raise(failure);
}

void RemoteSession::Execute(const std::string& sql) {
  CheckStatement(sql);
  Call(net::Execute{sql});
}

std::unique_ptr<ResultSet> RemoteSession::Open(const std::string& sql) {
  CheckStatement(sql);
  const uint32_t id = Call(net::OpenResult{sql}).result_id;
  if (id == 0) return nullptr;
  return std::make_unique<RemoteResult>(this, id);
}

ConvertedTable RemoteSession::ConvertTable(ResultSet& result, const std::string& path) {
  auto* remote = dynamic_cast<RemoteResult*>(&result);
  if (remote == nullptr || remote->session() != this) {
    throw EngineError(kErrSql, "the result set to convert is not one of this session");
  }
  const net::Converted answer = Call(net::Convert{remote->id(), path});
  return ConvertedTable{answer.table_path, answer.memo_path};
}

TableFile RemoteSession::FindTable(const std::string& name_or_path) {
  const net::TableFound answer = Call(net::FindTable{name_or_path});
  return TableFile{answer.path, answer.name};
}

void RemoteSession::CopyTableStructure(const TableFile& table, const std::string& target_path) {
  Call(net::CopyStructure{table.path, table.name, target_path});
}

}  // namespace qbx::engine
