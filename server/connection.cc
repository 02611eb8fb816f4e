// Serving one client: the protocol's requests on a local engine session.
#include "server/connection.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <type_traits>

#include "engine/client.h"
#include "engine/errors.h"
#include "net/auth.h"
#include "net/read_ahead.h"
#include "server/keep_alive.h"

namespace qbx::server {

using net::FrameType;

namespace {

// The longest single wait for bytes before the flags and deadlines are looked at again, so a stop,
// a drop or an idle limit is noticed about 200 ms late at worst while the peer is silent.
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
std::string RequestName(const net::BeginLoad&) { return "begin load"; }
std::string RequestName(const net::LoadRows&) { return "load rows"; }
std::string RequestName(const net::FinishLoad&) { return "finish load"; }
std::string RequestName(const net::AbandonLoad&) { return "abandon load"; }

void SendFailure(net::Stream& stream, int code, const std::string& text) {
  net::WriteMessage(stream, net::Failure{code, text});
}

// Built once and shared, so that BusyFrame and RefuseBusy give a client the same refusal.
const net::Failure& Busy() {
  static const net::Failure busy{
      engine::kErrNoServer, "server busy: it serves as many clients as it may; try again later"};
  return busy;
}

}  // namespace

// The innermost layer of a connection's stream: until it is lifted, every read and write waits
// at most until one deadline, however the bytes trickle in, and fails once it has passed or the
// connection was dropped.
class GreetingDeadline : public net::Stream {
 public:
  // `deadline` is a point in time, not a span, so the TLS handshake, the hello and the key all
  // draw on the same allowance. `dropped` may be null, for a stream that nobody drops; otherwise
  // the flag must outlive the greeting.
  GreetingDeadline(std::unique_ptr<net::Stream> inner, Connection::Clock::time_point deadline,
                   const std::atomic<bool>* dropped)
      : inner_(std::move(inner)), deadline_(deadline), dropped_(dropped) {}

  // The inner stream keeps the timeout Limit last gave it, perhaps only a few milliseconds.
  // NextRequest sets a new one before it reads a frame.
  void Lift() { lifted_ = true; }

  void WriteAll(const void* data, size_t size) override {
    Limit();
    inner_->WriteAll(data, size);
  }
  size_t ReadSome(void* data, size_t size) override {
    Limit();
    // In slices, to see a drop.
    while (!lifted_ && !inner_->WaitReadable(kPollSliceMs)) Limit();
    return inner_->ReadSome(data, size);
  }
  // Remembered as well as passed on, because Limit may shorten the inner timeout at the next read
  // or write and needs the value asked for to compare with.
  void SetTimeout(int timeout_ms) override {
    timeout_ms_ = timeout_ms;
    inner_->SetTimeout(timeout_ms);
  }
  void SetKeepAlive(int dead_after_ms) override { inner_->SetKeepAlive(dead_after_ms); }
  bool WaitReadable(int wait_ms) override { return inner_->WaitReadable(wait_ms); }
  bool PeerGone() override { return inner_->PeerGone(); }
  std::string PeerAddress() const override { return inner_->PeerAddress(); }

 private:
  // Sets the inner stream's timeout to what is left of the deadline when that is less.
  void Limit() {
    // Once lifted, neither the deadline nor the dropped flag counts: a client that has passed the
    // greeting can't be ended from here.
    if (lifted_) return;
    if (dropped_ != nullptr && dropped_->load()) {
      throw net::NetError(inner_->PeerAddress() +
                          ": dropped for a newer client, without its hello and key after " +
                          "a while");
    }
    // Rounded up, so that a remainder of 0.4 ms becomes 1 ms and not 0, which would count as
    // passed although time is left.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Connection::Clock::now());
    if (left.count() <= 0) {
      throw net::NetError(inner_->PeerAddress() + ": the hello and key did not come in time");
    }
    // The cap keeps a very distant deadline within an int. A timeout of 0 or less counts as none
    // set, so the time left is used alone; with 5000 set and 1200 left, the inner stream gets
    // 1200.
    const int left_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    inner_->SetTimeout(timeout_ms_ > 0 ? std::min(timeout_ms_, left_ms) : left_ms);
  }

  std::unique_ptr<net::Stream> inner_;
  const Connection::Clock::time_point deadline_;
  const std::atomic<bool>* dropped_;
  int timeout_ms_ = 0;
  bool lifted_ = false;
};

std::string BusyFrame() { return net::EncodeMessage(Busy()); }

// Encodes the answer behind those already held and sends them all in order, unless it may wait and
// a further whole frame has been read ahead. Of three requests that arrive together, the first two
// answers are held and the third sends all three. Holding is sound only because the frame read
// ahead brings another answer, or an error after which Serve sends what is left.
template <typename Message>
void Connection::Reply(const Message& message, bool may_wait) {
  message_bytes_ += net::EncodeMessage(message);
  if (may_wait && ahead_ != nullptr && ahead_->HoldsFrame()) return;
  SendReplies();
}

void Connection::SendReplies() {
  if (message_bytes_.empty()) return;
  // The buffer is emptied before the write, so a write that throws leaves no answers behind that
  // could be sent a second time.
  std::string bytes;
  bytes.swap(message_bytes_);
  stream_->WriteAll(bytes.data(), bytes.size());
}

// The session is built from settings_, log_ and peer_, so the class must declare those members
// before session_. The greeting's time runs from `accepted`, not from here: a client accepted 3
// seconds ago under a 10 second limit has 7 left.
Connection::Connection(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                       Clock::time_point accepted, const ServerSettings& settings, Log& log,
                       const std::atomic<bool>& stopping, const std::atomic<bool>& dropped,
                       std::function<void()> passed)
    : tls_(tls),
      settings_(settings),
      log_(log),
      stopping_(stopping),
      passed_(std::move(passed)),
      peer_(stream->PeerAddress()),
      session_(std::make_unique<Session>(settings_.shares, settings_.env, log_, peer_,
                                         settings_.limits)) {
  auto deadline = std::make_unique<GreetingDeadline>(
      std::move(stream), accepted + std::chrono::milliseconds(settings_.hello_timeout_ms),
      &dropped);
  // A plain pointer to the innermost layer, since stream_ may soon hold a TLS stream around it and
  // Serve must still reach it to lift the deadline. It is valid only while the stream that owns
  // the layer lives.
  deadline_ = deadline.get();
  stream_ = std::move(deadline);
}

Connection::~Connection() = default;

// Turns a TLS client away without making a session; `tls` must not be null here. The refusal goes
// out only after a first frame has been read, whose type and version are not checked, as the
// answer is the same for all.
void Connection::RefuseBusy(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
                            Clock::time_point accepted, int hello_timeout_ms) {
  try {
    const auto deadline = accepted + std::chrono::milliseconds(hello_timeout_ms);
    stream = std::make_unique<GreetingDeadline>(std::move(stream), deadline, nullptr);
    stream = tls->Accept(std::move(stream), hello_timeout_ms);
    net::Frame hello;
    if (!net::ReadFrame(*stream, &hello, net::kMaxGreetingFrameSize)) return;
    net::WriteMessage(*stream, Busy());
  } catch (const std::exception&) {
    // The client went first, or took too long.
  }
}

// Hello, welcome and, when the server has a key, a proof and Done, in that order. False means the
// client left or was refused; a broken protocol or a failed stream throws instead. Replies are
// written directly, not through Reply, because no read-ahead layer exists yet.
bool Connection::Greet() {
  net::Frame frame;
  if (!net::ReadFrame(*stream_, &frame, net::kMaxGreetingFrameSize)) return false;
  if (frame.type != FrameType::kHello) throw net::ProtocolError("a request before the hello");
  const auto hello = net::DecodeMessage<net::Hello>(frame);
  if (hello.version < net::kOldestProtocolVersion || hello.version > net::kProtocolVersion) {
    SendFailure(*stream_, engine::kErrNoServer,
                "the server speaks protocol version " + std::to_string(net::kProtocolVersion) +
                    ", not " + std::to_string(hello.version));
    log_.Line("refused " + peer_ + ": protocol version " + std::to_string(hello.version));
    return false;
  }
  net::Welcome welcome;
  welcome.version = hello.version;  // an older client is spoken to in its version
  // The nonce is new for each greeting, so a proof made for one connection does not fit another.
  // Without a key none is sent, and the greeting ends with the welcome.
  if (!settings_.key.empty()) welcome.nonce = net::NewNonce();
  if (hello.wait_ms.has_value()) {
    // A client is found gone within its own wait, however short it asks for.
    stream_->SetKeepAlive(static_cast<int>(
        std::clamp<uint32_t>(*hello.wait_ms, 1000, engine::kMaxServerTimeoutS * 1000u)));
    keep_alive_ms_ = KeepAliveIntervalMs(*hello.wait_ms);
    welcome.keep_alive_ms = static_cast<uint32_t>(keep_alive_ms_);
  }
  net::WriteMessage(*stream_, welcome);
  if (settings_.key.empty()) return true;
  net::Frame auth;
  if (!net::ReadFrame(*stream_, &auth, net::kMaxGreetingFrameSize)) return false;
  // Any frame but a proof of the right size breaks the protocol; a proof of another key fails.
  if (!net::CheckKeyProof(settings_.key, welcome.nonce,
                          net::DecodeMessage<net::Auth>(auth).proof)) {
    log_.Line("authentication failed for " + peer_);
    // The client may already have gone. The outcome is a refusal either way, so a failed send must
    // not replace it with a network error.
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

// Waits for the first bytes under the idle limit, then reads the frame under the frame timeout, so
// a client may pause long between requests but not within one. False means stopping, idle or, from
// ReadFrame, no further frame. Stopping and idleness are looked at only when a slice passes
// without data, so requests already waiting are still taken.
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

// Runs one request on the session and turns its outcome into an answer. Engine errors become
// Failure replies and the connection goes on; network errors are passed up and end it. Decoding
// stands outside the try blocks, so what it throws also goes up to Serve, before the session has
// seen the request.
template <typename Request>
void Connection::Handle(net::Frame& frame,
                        typename Request::Answer (Session::*method)(const Request&)) {
  const Request request = net::DecodeMessage<Request>(frame);
  std::string().swap(frame.payload);  // a request's bytes are held once, not twice
  typename Request::Answer answer;
  // The error is kept rather than handled at once, so that the watch ends before any reply is
  // written, whether the request succeeded or failed.
  std::exception_ptr raised;
  watch_->Begin();
  try {
    answer = (session_.get()->*method)(request);
  } catch (...) {
    raised = std::current_exception();
  }
  try {
    // A network error here outranks whatever the request produced: nobody is left to answer, so
    // the result is given up and the session is told so.
    watch_->End();
  } catch (const net::NetError&) {
    session_->Answered(false);
    throw;
  }
  // An answer waits for the answers of the requests read ahead, to go with them in one write;
  // but for a conversion's, which hands the client files only once it has reached it.
  constexpr bool may_wait = !std::is_same_v<typename Request::Answer, net::Converted>;
  try {
    // Rethrown so that the handlers below can sort it by type. They run from the specific to the
    // general: std::exception must stay last, or it would take the errors derived from it and lose
    // their codes.
    if (raised) std::rethrow_exception(raised);
  } catch (const net::NetError&) {
    session_->Answered(false);
    throw;
  } catch (const engine::EngineError& e) {
    // Told before the reply, so the session learns of the failure even if the write then throws.
    session_->Answered(false);
    Reply(net::Failure{e.code(), session_->ClientText(e.text())}, true);
    return;
  } catch (const Exception& e) {
    session_->Answered(false);
    Reply(net::Failure{0, e.what()}, true);
    return;
  } catch (const std::exception& e) {
    // Only errors of no expected kind are logged with the request's name; the other failures are
    // simply answered.
    log_.Line("server error for " + peer_ + " in " + RequestName(request) + ": " + e.what());
    session_->Answered(false);
    Reply(net::Failure{0, std::string("server error: ") + e.what()}, true);
    return;
  }
  try {
    Reply(answer, may_wait);
  } catch (const net::NetError&) {
    session_->Answered(false);
    throw;
  }
  // The success is reported only after Reply has returned. For a conversion, which may not wait,
  // that means its bytes have been written to the stream.
  session_->Answered(true);
}

// False only for a close, which ends the loop in Serve. Handle deduces the request type, and with
// it the decoder and the answer type, from the method it is given, so a new request needs its own
// case here.
bool Connection::Answer(net::Frame& frame) {
  switch (frame.type) {
    case FrameType::kOpen:
      Handle(frame, &Session::Open);
      return true;
    case FrameType::kExecute:
      Handle(frame, &Session::Execute);
      return true;
    case FrameType::kOpenResult:
      Handle(frame, &Session::OpenResult);
      return true;
    case FrameType::kConvert:
      Handle(frame, &Session::Convert);
      return true;
    case FrameType::kFindTable:
      Handle(frame, &Session::FindTable);
      return true;
    case FrameType::kCopyStructure:
      Handle(frame, &Session::CopyStructure);
      return true;
    case FrameType::kCloseResult:
      Handle(frame, &Session::CloseResult);
      return true;
    case FrameType::kBeginLoad:
      Handle(frame, &Session::BeginLoad);
      return true;
    case FrameType::kLoadRows:
      Handle(frame, &Session::LoadRows);
      return true;
    case FrameType::kFinishLoad:
      Handle(frame, &Session::FinishLoad);
      return true;
    case FrameType::kAbandonLoad:
      Handle(frame, &Session::AbandonLoad);
      return true;
    case FrameType::kClose:
      net::DecodeMessage<net::Close>(frame);
      // May not wait, so answers still held go out together with this one before the connection
      // ends.
      Reply(net::Done{}, false);
      return false;
    default:
      throw net::ProtocolError("a frame that is no request here");
  }
}

void Connection::Serve() {
  log_.Line("connect from " + peer_ + (tls_ != nullptr ? " (TLS)" : ""));
  std::string why = "closed by the client";
  try {
    // A provisional value, since the client's own wait is known only from its hello; Greet
    // replaces it when the hello names one.
    stream_->SetKeepAlive(engine::kDefaultServerTimeoutS * 1000);
    if (tls_ != nullptr) stream_ = tls_->Accept(std::move(stream_), settings_.hello_timeout_ms);
    if (!Greet()) {
      why = "did not pass the hello";
    } else {
      deadline_->Lift();
      passed_();
      // Requests sent together are read together, and answered together.
      auto ahead = std::make_unique<net::ReadAheadStream>(std::move(stream_));
      ahead_ = ahead.get();
      // The read-ahead layer goes on top of TLS and only after the greeting. ahead_ stays a plain
      // pointer to it, for Reply to ask whether another frame is held. The watch below refers to
      // the stream, so it has to be made after this step.
      stream_ = std::move(ahead);
      // A request of a client found gone stops at its engine's next step.
      watch_ = std::make_unique<KeepAlive>(*stream_, keep_alive_ms_,
                                           [session = session_.get()] { session->Interrupt(); });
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
    try {
      SendReplies();  // the answers to the requests before the one that broke the protocol
    } catch (const net::NetError&) {
    }
  } catch (const net::NetError& e) {
    why = e.what();
  } catch (const std::exception& e) {
    why = std::string("server error: ") + e.what();
    log_.Line("server error for " + peer_ + ": " + e.what());
  }
  // The watch goes first, because its callback holds a plain pointer to the session. The session
  // goes before the log line, so a disconnect is logged only once the session's own clean-up is
  // over.
  watch_.reset();
  session_.reset();
  log_.Line("disconnect " + peer_ + " (" + why + ")");
}

}  // namespace qbx::server
