// Serving one client: the protocol's requests on a local engine session.
#include "server/connection.h"

#include <algorithm>
#include <chrono>

#include "engine/client.h"
#include "engine/errors.h"
#include "net/auth.h"

namespace qbx::server {

using net::FrameType;

namespace {

constexpr int kPollSliceMs = 200;

// What a request is called in the log, with the start of its statement when it has one.
std::string RequestName(const net::Open&) { return "open"; }
std::string RequestName(const net::Execute& r) {
  return "execute of \"" + Log::Prefix(r.sql) + "\"";
}
std::string RequestName(const net::OpenResult& r) {
  return "open result of \"" + Log::Prefix(r.sql) + "\"";
}
std::string RequestName(const net::Convert&) { return "convert"; }
std::string RequestName(const net::FindTable&) { return "find table"; }
std::string RequestName(const net::CopyStructure&) { return "copy structure"; }
std::string RequestName(const net::CloseResult&) { return "close result"; }

void SendFailure(net::Stream& stream, int code, const std::string& text) {
  net::WriteMessage(stream, net::Failure{code, text});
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
      peer_(stream_->PeerAddress()),
      session_(std::make_unique<Session>(settings_.shares, settings_.env, log_, peer_)) {}

Connection::~Connection() = default;

int Connection::HelloTimeLeft() const {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - connected_)
                         .count();
  return static_cast<int>(std::max<long long>(1, settings_.hello_timeout_ms - spent));
}

void Connection::RefuseBusy(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                            int hello_timeout_ms) {
  try {
    if (tls != nullptr) stream = tls->Accept(std::move(stream), hello_timeout_ms);
    stream->SetTimeout(hello_timeout_ms);
    net::Frame hello;
    if (!net::ReadFrame(*stream, &hello)) return;
    SendFailure(*stream, engine::kErrNoServer,
                "server busy: it serves as many clients as it may; try again later");
  } catch (const std::exception&) {
    // The client went first.
  }
}

bool Connection::Greet() {
  stream_->SetTimeout(HelloTimeLeft());
  net::Frame frame;
  if (!net::ReadFrame(*stream_, &frame)) return false;
  if (frame.type != FrameType::kHello) throw net::ProtocolError("a request before the hello");
  const auto hello = net::DecodeMessage<net::Hello>(frame);
  if (hello.version != net::kProtocolVersion) {
    SendFailure(*stream_, engine::kErrNoServer,
                "the server speaks protocol version " + std::to_string(net::kProtocolVersion) +
                    ", not " + std::to_string(hello.version));
    log_.Line("refused " + peer_ + ": protocol version " + std::to_string(hello.version));
    return false;
  }
  net::Welcome welcome;
  if (!settings_.key.empty()) welcome.nonce = net::NewNonce();
  net::WriteMessage(*stream_, welcome);
  if (settings_.key.empty()) return true;
  net::Frame auth;
  if (!net::ReadFrame(*stream_, &auth) || auth.type != FrameType::kAuth ||
      !net::CheckKeyProof(settings_.key, welcome.nonce,
                          net::DecodeMessage<net::Auth>(auth).proof)) {
    log_.Line("authentication failed for " + peer_);
    try {
      SendFailure(*stream_, engine::kErrNoServer,
                  "the server refused the key: the client's key file (" +
                      std::string(engine::kServerKeyFileVariable) +
                      ") does not hold the server's key");
    } catch (const net::NetError&) {
    }
    return false;
  }
  net::WriteMessage(*stream_, net::Done{});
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

template <typename Request>
void Connection::Handle(const Request& request,
                        typename Request::Answer (Session::*method)(const Request&)) {
  typename Request::Answer answer;
  try {
    answer = (session_.get()->*method)(request);
  } catch (const net::NetError&) {
    session_->Answered(false);
    throw;
  } catch (const engine::EngineError& e) {
    session_->Answered(false);
    SendFailure(*stream_, e.code(), session_->ClientText(e.text()));
    return;
  } catch (const Exception& e) {
    session_->Answered(false);
    SendFailure(*stream_, 0, e.what());
    return;
  } catch (const std::exception& e) {
    log_.Line("server error for " + peer_ + " in " + RequestName(request) + ": " + e.what());
    session_->Answered(false);
    SendFailure(*stream_, 0, std::string("server error: ") + e.what());
    return;
  }
  try {
    net::WriteMessage(*stream_, answer);
  } catch (const net::NetError&) {
    session_->Answered(false);
    throw;
  }
  session_->Answered(true);
}

bool Connection::Answer(const net::Frame& frame) {
  switch (frame.type) {
    case FrameType::kOpen:
      Handle(net::DecodeMessage<net::Open>(frame), &Session::Open);
      return true;
    case FrameType::kExecute:
      Handle(net::DecodeMessage<net::Execute>(frame), &Session::Execute);
      return true;
    case FrameType::kOpenResult:
      Handle(net::DecodeMessage<net::OpenResult>(frame), &Session::OpenResult);
      return true;
    case FrameType::kConvert:
      Handle(net::DecodeMessage<net::Convert>(frame), &Session::Convert);
      return true;
    case FrameType::kFindTable:
      Handle(net::DecodeMessage<net::FindTable>(frame), &Session::FindTable);
      return true;
    case FrameType::kCopyStructure:
      Handle(net::DecodeMessage<net::CopyStructure>(frame), &Session::CopyStructure);
      return true;
    case FrameType::kCloseResult:
      Handle(net::DecodeMessage<net::CloseResult>(frame), &Session::CloseResult);
      return true;
    case FrameType::kClose:
      net::DecodeMessage<net::Close>(frame);
      net::WriteMessage(*stream_, net::Done{});
      return false;
    default:
      throw net::ProtocolError("a frame that is no request here");
  }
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
  session_.reset();
  log_.Line("disconnect " + peer_ + " (" + why + ")");
}

}  // namespace qbx::server
