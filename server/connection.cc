// Serving one client: the protocol's requests on a local engine session.
#include "server/connection.h"

#include <algorithm>
#include <chrono>

#include "engine/errors.h"
#include "engine/local_session.h"
#include "net/auth.h"
#include "os/os.h"

namespace qbx::server {

using net::FrameType;
using net::PayloadReader;
using net::PayloadWriter;

namespace {

constexpr int kPollSliceMs = 200;

std::string RequestName(FrameType type) {
  switch (type) {
    case FrameType::kOpen:
      return "open";
    case FrameType::kExecute:
      return "execute";
    case FrameType::kOpenResult:
      return "open result";
    case FrameType::kConvert:
      return "convert";
    case FrameType::kFindTable:
      return "find table";
    case FrameType::kCopyStructure:
      return "copy structure";
    default:
      return "request " + std::to_string(static_cast<int>(type));
  }
}

}  // namespace

Connection::Connection(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                       const ServerSettings& settings, Log& log, const std::atomic<bool>& stopping)
    : stream_(std::move(stream)),
      tls_(tls),
      settings_(settings),
      log_(log),
      stopping_(stopping),
      connected_(std::chrono::steady_clock::now()),
      peer_(stream_->PeerAddress()) {}

Connection::~Connection() {
  // Result sets first: they belong to the session.
  results_.clear();
  session_.reset();
}

int Connection::HelloTimeLeft() const {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - connected_)
                         .count();
  return static_cast<int>(std::max<long long>(1, settings_.hello_timeout_ms - spent));
}

void Connection::SendFailure(int code, const std::string& message) {
  net::WriteFrame(*stream_, FrameType::kFailure, PayloadWriter().I32(code).Text(message).data());
}

void Connection::RefuseBusy(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                            int hello_timeout_ms) {
  try {
    if (tls != nullptr) stream = tls->Accept(std::move(stream), hello_timeout_ms);
    stream->SetTimeout(hello_timeout_ms);
    net::Frame hello;
    if (!net::ReadFrame(*stream, &hello)) return;
    net::WriteFrame(*stream, FrameType::kFailure,
                    PayloadWriter()
                        .I32(engine::kErrNoServer)
                        .Text("server busy: it serves as many clients as it may; try again later")
                        .data());
  } catch (const std::exception&) {
    // The client went first.
  }
}

bool Connection::Greet() {
  stream_->SetTimeout(HelloTimeLeft());
  net::Frame hello;
  if (!net::ReadFrame(*stream_, &hello)) return false;
  if (hello.type != FrameType::kHello) throw net::ProtocolError("a request before the hello");
  PayloadReader reader(hello.payload);
  const uint32_t magic = reader.U32();
  const uint16_t version = reader.U16();
  if (magic != net::kProtocolMagic) throw net::ProtocolError("a hello of another protocol");
  if (version != net::kProtocolVersion) {
    SendFailure(engine::kErrNoServer, "the server speaks protocol version " +
                                          std::to_string(net::kProtocolVersion) + ", not " +
                                          std::to_string(version));
    log_.Line("refused " + peer_ + ": protocol version " + std::to_string(version));
    return false;
  }
  const bool key_required = !settings_.key.empty();
  const std::string nonce = key_required ? net::NewNonce() : "";
  net::WriteFrame(
      *stream_, FrameType::kWelcome,
      PayloadWriter().U16(net::kProtocolVersion).U8(key_required ? 1 : 0).Bytes(nonce).data());
  if (!key_required) return true;
  net::Frame auth;
  if (!net::ReadFrame(*stream_, &auth) || auth.type != FrameType::kAuth ||
      !net::CheckKeyProof(settings_.key, nonce, auth.payload)) {
    log_.Line("authentication failed for " + peer_);
    try {
      SendFailure(engine::kErrNoServer, "the server refused the key: the client's key file (" +
                                            std::string(engine::kServerKeyFileVariable) +
                                            ") does not hold the server's key");
    } catch (const net::NetError&) {
    }
    return false;
  }
  net::WriteFrame(*stream_, FrameType::kDone, "");
  return true;
}

bool Connection::NextRequest(net::Frame* request) {
  const auto idle_until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.idle_timeout_ms);
  while (!stream_->WaitReadable(kPollSliceMs)) {
    if (stopping_.load()) return false;
    if (std::chrono::steady_clock::now() >= idle_until) {
      log_.Line("dropped " + peer_ + ": idle for " +
                std::to_string(settings_.idle_timeout_ms / 1000) + " seconds");
      return false;
    }
  }
  stream_->SetTimeout(settings_.frame_timeout_ms);
  return net::ReadFrame(*stream_, request);
}

std::string Connection::ClientText(std::string text) const {
  if (directory_.empty()) return text;
  const std::string quoted = "\"" + directory_ + "\"";
  for (size_t at = text.find(quoted); at != std::string::npos;
       at = text.find(quoted, at + client_directory_.size() + 2)) {
    text.replace(at, quoted.size(), "\"" + client_directory_ + "\"");
  }
  return text;
}

engine::Session& Connection::OpenSession() {
  if (session_ == nullptr) {
    throw engine::EngineError(engine::kErrDirectory,
                              "no data directory is open on this connection");
  }
  return *session_;
}

bool Connection::Answer(const net::Frame& request) {
  PayloadReader in(request.payload);
  PayloadWriter out;
  FrameType answer = FrameType::kDone;
  std::string statement;
  // Files a conversion wrote, removed unless the client was told of them.
  engine::ConvertedTable written;
  try {
    switch (request.type) {
      case FrameType::kOpen: {
        const std::string client_path = in.Text();
        in.End();
        if (session_ != nullptr) {
          throw engine::EngineError(engine::kErrDirectory,
                                    "a data directory is open on this connection already");
        }
        if (client_path.size() > engine::kMaxConnectPath) {
          throw engine::EngineError(engine::kErrConnectPathTooLong,
                                    "the connect path \"" + client_path + "\" is longer than " +
                                        std::to_string(engine::kMaxConnectPath) + " characters");
        }
        const std::string directory = settings_.shares.ToServer(client_path, &share_);
        session_ = std::make_unique<engine::LocalSession>(directory);
        directory_ = directory;
        client_directory_ = client_path;
        log_.Line("opened " + directory + " for " + peer_);
        break;
      }
      case FrameType::kExecute:
        statement = in.Text();
        in.End();
        OpenSession().Execute(statement);
        break;
      case FrameType::kOpenResult: {
        statement = in.Text();
        in.End();
        std::unique_ptr<engine::ResultSet> result = OpenSession().Open(statement);
        uint32_t id = 0;
        if (result != nullptr) {
          id = next_result_++;
          results_[id] = std::move(result);
        }
        answer = FrameType::kResultOpened;
        out.U32(id);
        break;
      }
      case FrameType::kCloseResult: {
        const uint32_t id = in.U32();
        in.End();
        results_.erase(id);
        break;
      }
      case FrameType::kConvert: {
        const uint32_t id = in.U32();
        const uint8_t type = in.U8();
        const std::string client_path = in.Text();
        in.End();
        auto result = results_.find(id);
        if (result == results_.end()) {
          throw engine::EngineError(engine::kErrSql, "the result set to convert is not open");
        }
        if (type > static_cast<uint8_t>(engine::TableType::kVfp)) {
          throw engine::EngineError(engine::kErrWrite, "an unknown table type to convert to");
        }
        const std::string server_path = settings_.shares.ToServer(client_path);
        written = OpenSession().ConvertTable(*result->second, server_path,
                                             static_cast<engine::TableType>(type));
        // The client moves the files by the names it knows them under.
        const std::string client_folder = client_path.substr(0, os::FileNameStart(client_path));
        auto client_name = [&](const std::string& path) -> std::string {
          if (path.empty()) return "";
          if (os::DirectoryOf(path) == os::DirectoryOf(server_path)) {
            return client_folder + path.substr(os::FileNameStart(path));
          }
          return settings_.shares.ToClient(path, share_);
        };
        answer = FrameType::kConverted;
        out.Text(client_name(written.table_path)).Text(client_name(written.memo_path));
        break;
      }
      case FrameType::kFindTable: {
        const std::string name = in.Text();
        in.End();
        const engine::TableFile table = OpenSession().FindTable(name);
        answer = FrameType::kTableFound;
        out.Text(settings_.shares.ToClient(table.path, share_)).Text(table.name);
        break;
      }
      case FrameType::kCopyStructure: {
        engine::TableFile table;
        table.path = in.Text();
        table.name = in.Text();
        const std::string target = in.Text();
        in.End();
        table.path = settings_.shares.ToServer(table.path);
        OpenSession().CopyTableStructure(table, settings_.shares.ToServer(target));
        break;
      }
      case FrameType::kClose:
        in.End();
        net::WriteFrame(*stream_, FrameType::kDone, "");
        return false;
      default:
        throw net::ProtocolError("a frame that is no request here");
    }
  } catch (const net::NetError&) {
    throw;
  } catch (const engine::EngineError& e) {
    SendFailure(e.code(), ClientText(e.what()));
    return true;
  } catch (const Exception& e) {
    SendFailure(0, e.what());
    return true;
  } catch (const std::exception& e) {
    log_.Line("server error for " + peer_ + " in " + RequestName(request.type) +
              (statement.empty() ? "" : " of \"" + Log::Prefix(statement) + "\"") + ": " +
              e.what());
    SendFailure(0, std::string("server error: ") + e.what());
    return true;
  }
  try {
    net::WriteFrame(*stream_, answer, out.data());
  } catch (const net::NetError&) {
    // Nobody will move what the conversion wrote: it must not stay behind.
    if (!written.table_path.empty()) os::RemoveFile(written.table_path);
    if (!written.memo_path.empty()) os::RemoveFile(written.memo_path);
    throw;
  }
  return true;
}

void Connection::Serve() {
  log_.Line("connect from " + peer_ + (tls_ != nullptr ? " (TLS)" : ""));
  std::string why = "closed by the client";
  try {
    if (tls_ != nullptr) stream_ = tls_->Accept(std::move(stream_), settings_.hello_timeout_ms);
    if (!Greet()) {
      why = "did not pass the hello";
    } else {
      net::Frame request;
      for (;;) {
        if (!NextRequest(&request)) {
          why = stopping_.load() ? "server stopping" : "closed by the client or idle";
          break;
        }
        if (!Answer(request)) break;
      }
    }
  } catch (const net::ProtocolError& e) {
    why = std::string("protocol error: ") + e.what();
  } catch (const net::NetError& e) {
    why = e.what();
  } catch (const std::exception& e) {
    why = std::string("server error: ") + e.what();
    log_.Line("server error for " + peer_ + ": " + e.what());
  }
  results_.clear();
  session_.reset();
  log_.Line("disconnect " + peer_ + " (" + why + ")");
}

}  // namespace qbx::server
