// Accepting clients on the plain and the TLS listener, each on a thread of its own, and running
// their connections; refusing, without waiting on them, those there is no room for.
#include "server/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket_stream.h"
#include "os/os.h"
#include "os/process.h"
#include "os/socket.h"

namespace qbx::server {
namespace {

constexpr int kAcceptSliceMs = 200;
// Refused TLS clients are answered on threads of their own, after their handshake; beyond this
// many at once the rest are closed unanswered.
constexpr int kMaxTlsBusyAnswers = 16;
// Refused plain clients wait on one thread for their end; beyond this many the rest are closed
// once told.
constexpr size_t kMaxBusyWaiting = 1024;
constexpr int kBusySliceMs = 20;

struct Worker {
  std::thread thread;
  std::atomic<bool> done{false};
  std::string host;  // the peer's address without its port
  Connection::Clock::time_point accepted;
  bool pending = true;               // not through its hello and key; guarded by count_mutex_
  std::atomic<bool> dropped{false};  // made room for a newer client while pending
};

struct Endpoint {
  std::unique_ptr<os::Listener> listener;
  const net::TlsServerContext* tls;  // null: plain
};

// The address of a peer without its port: "127.0.0.1", "[::1]".
std::string HostOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

// Plain clients refused as busy: each is told so at once, in one write that the new socket's
// buffer takes whole, and then kept until it closes (or the hello timeout passes), so that its
// hello, unread, does not turn the close into a reset that could destroy the answer. One thread
// waits for all of them, never the accepting one.
class BusyAnswers {
 public:
  explicit BusyAnswers(int hello_timeout_ms)
      : hello_timeout_ms_(hello_timeout_ms), thread_([this] { Run(); }) {}
  ~BusyAnswers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void Add(std::unique_ptr<net::Stream> stream) {
    try {
      stream->SetTimeout(1000);
      const std::string busy = BusyFrame();
      stream->WriteAll(busy.data(), busy.size());
    } catch (const net::NetError&) {
      return;  // gone already
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.size() >= kMaxBusyWaiting) return;
      waiting_.push_back(
          {std::move(stream), Clock::now() + std::chrono::milliseconds(hello_timeout_ms_)});
    }
    wake_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::unique_ptr<net::Stream> stream;
    Clock::time_point until;
  };

  // True when the client is done: it closed, failed, or ran out of time.
  static bool Drained(Waiting& waiting) {
    char scratch[512];
    try {
      while (waiting.stream->WaitReadable(0)) {
        waiting.stream->SetTimeout(1);
        if (waiting.stream->ReadSome(scratch, sizeof scratch) == 0) return true;
      }
    } catch (const net::NetError&) {
      return true;
    }
    return Clock::now() >= waiting.until;
  }

  void Run() {
    for (;;) {
      std::list<Waiting> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        batch.splice(batch.end(), waiting_);
      }
      batch.remove_if(Drained);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.splice(waiting_.begin(), batch);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusySliceMs));
    }
  }

  const int hello_timeout_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Waiting> waiting_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts with the members above in place
};

// What the listeners share: the clients' threads, counted against the most allowed, and among
// them those that have not passed the hello and the key yet, counted in all and by address. When
// those fill their share, the one pending longest makes room for a new client once it has been
// pending a quarter of the hello timeout (a client that means it passes in milliseconds), so that
// connections held open without a hello delay nobody.
class Clients {
 public:
  Clients(const ServerSettings& settings, Log& log)
      : settings_(settings),
        log_(log),
        max_pending_(std::min(settings.max_clients, settings.max_pending > 0
                                                        ? settings.max_pending
                                                        : std::max(1, settings.max_clients / 4))),
        grace_(std::chrono::milliseconds(settings.hello_timeout_ms / 4)),
        busy_(settings.hello_timeout_ms) {}

  // Serves the client on a thread of its own, or refuses it as busy. Never waits on the client.
  void Add(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
           Connection::Clock::time_point accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    const std::string peer = stream->PeerAddress();
    const std::string host = HostOf(peer);
    const std::string full = Full(host, accepted);
    if (!full.empty()) {
      log_.Line("busy: refused " + peer + (tls != nullptr ? " (TLS)" : "") + " (" + full + ")");
      Refuse(std::move(stream), tls, accepted);
      return;
    }
    workers_.emplace_back();
    Worker& worker = workers_.back();
    worker.host = host;
    worker.accepted = accepted;
    {
      std::lock_guard<std::mutex> count_lock(count_mutex_);
      ++pending_;
      ++pending_by_host_[host];
    }
    worker.thread = std::thread([this, &worker, tls, s = std::move(stream)]() mutable {
      {
        Connection connection(std::move(s), tls, worker.accepted, settings_, log_, stopping_,
                              worker.dropped, [&] { Passed(worker); });
        connection.Serve();
      }
      Passed(worker);
      worker.done.store(true);
    });
  }

  // Lets every client finish its request in flight and waits for them all.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    log_.Line("stopping: " + std::to_string(workers_.size()) + " clients finish their requests");
    stopping_.store(true);
    for (Worker& worker : workers_) worker.thread.join();
    workers_.clear();
    // TLS busy answers are bounded by their hello timeout.
    while (tls_busy_answers_.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  // Why a new client from `host` finds no room, or "" when it does (maybe made by dropping the
  // client pending longest).
  // REQUIRES: mutex_ is held.
  std::string Full(const std::string& host, Connection::Clock::time_point now) {
    std::lock_guard<std::mutex> count_lock(count_mutex_);
    auto it = pending_by_host_.find(host);
    if (it != pending_by_host_.end() && it->second >= settings_.max_pending_per_address) {
      return std::to_string(it->second) + " clients from " + host +
             " not through their hello and key yet";
    }
    const bool all_taken = Connected() >= settings_.max_clients;
    if (!all_taken && pending_ < max_pending_) return "";
    if (DropOldestPending(now)) return "";
    if (all_taken) return std::to_string(settings_.max_clients) + " clients connected";
    return std::to_string(pending_) + " clients not through their hello and key yet";
  }

  // The clients holding a place: all but those dropped, whose threads are ending.
  // REQUIRES: mutex_ and count_mutex_ are held.
  int Connected() const {
    int count = 0;
    for (const Worker& worker : workers_) count += worker.dropped.load() ? 0 : 1;
    return count;
  }

  // Drops the client pending longest when it has been pending longer than the grace.
  // REQUIRES: mutex_ and count_mutex_ are held.
  bool DropOldestPending(Connection::Clock::time_point now) {
    Worker* oldest = nullptr;
    for (Worker& worker : workers_) {
      if (worker.pending && !worker.dropped.load() &&
          (oldest == nullptr || worker.accepted < oldest->accepted)) {
        oldest = &worker;
      }
    }
    if (oldest == nullptr || now - oldest->accepted < grace_) return false;
    oldest->dropped.store(true);
    NotPending(*oldest);
    return true;
  }

  void Refuse(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls,
              Connection::Clock::time_point accepted) {
    if (tls == nullptr) {
      busy_.Add(std::move(stream));
      return;
    }
    if (tls_busy_answers_.load() >= kMaxTlsBusyAnswers) return;
    ++tls_busy_answers_;
    std::thread([this, s = std::move(stream), tls, accepted]() mutable {
      Connection::RefuseBusy(std::move(s), tls, accepted, settings_.hello_timeout_ms);
      --tls_busy_answers_;
    }).detach();
  }

  // The client is through its hello and key, or gone before.
  void Passed(Worker& worker) {
    std::lock_guard<std::mutex> count_lock(count_mutex_);
    NotPending(worker);
  }

  // REQUIRES: count_mutex_ is held.
  void NotPending(Worker& worker) {
    if (!worker.pending) return;
    worker.pending = false;
    --pending_;
    if (--pending_by_host_[worker.host] == 0) pending_by_host_.erase(worker.host);
  }

  // REQUIRES: mutex_ is held.
  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const ServerSettings& settings_;
  Log& log_;
  const int max_pending_;
  const Connection::Clock::duration grace_;
  std::mutex mutex_;  // guards workers_ (but what count_mutex_ guards); taken before count_mutex_
  std::list<Worker> workers_;
  std::mutex count_mutex_;  // guards the counts of clients not through yet, and Worker::pending
  int pending_ = 0;
  std::map<std::string, int> pending_by_host_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tls_busy_answers_{0};
  BusyAnswers busy_;
};

void AcceptUntilStopped(Endpoint& endpoint, Clients& clients, Log& log) {
  while (!os::StopRequested()) {
    std::unique_ptr<os::Socket> socket;
    const os::Status accepted = endpoint.listener->Accept(kAcceptSliceMs, &socket);
    if (!accepted.ok()) log.Line("server error: accept: " + accepted.message());
    if (socket == nullptr) continue;
    clients.Add(std::make_unique<net::SocketStream>(std::move(socket)), endpoint.tls,
                Connection::Clock::now());
  }
}

// Opens the listener for `address`, or logs why it cannot or may not and returns null.
std::unique_ptr<os::Listener> OpenListener(const std::string& address, const char* kind,
                                           const ServerSettings& settings, Log& log) {
  std::string host;
  uint16_t port = 0;
  if (!os::SplitHostPort(address, &host, &port)) {
    log.Line(std::string("cannot listen") + kind + " on \"" + address +
             "\": not a HOST:PORT address");
    return nullptr;
  }
  std::unique_ptr<os::Listener> listener;
  const os::Status status = settings.env->Listen(host, port, &listener);
  if (!status.ok()) {
    log.Line(std::string("cannot listen") + kind + " on " + address + ": " + status.message());
    return nullptr;
  }
  if (!listener->loopback() && settings.key.empty()) {
    log.Line(std::string("refusing to listen") + kind + " on " + listener->address() +
             " without a key: give --key-file, or listen on a loopback address");
    return nullptr;
  }
  return listener;
}

}  // namespace

int RunServer(const ServerSettings& settings, Log& log) {
  std::vector<Endpoint> endpoints;
  if (!settings.listen.empty()) {
    auto listener = OpenListener(settings.listen, "", settings, log);
    if (listener == nullptr) return 2;
    endpoints.push_back({std::move(listener), nullptr});
  }
  if (!settings.listen_tls.empty()) {
    auto listener = OpenListener(settings.listen_tls, " for TLS", settings, log);
    if (listener == nullptr) return 2;
    endpoints.push_back({std::move(listener), settings.tls.get()});
  }
  for (size_t i = 0; i < settings.shares.size(); ++i) {
    log.Line("share " + settings.shares.Describe(i));
    // What a server process before this one left there: results no client took, tables half
    // built.
    const int removed = os::RemoveLeftovers(settings.env, settings.shares.Directory(i));
    if (removed > 0) {
      log.Line("removed " + std::to_string(removed) + " files a process before this one left in " +
               settings.shares.Directory(i));
    }
  }
  const std::string key_note = settings.key.empty() ? "" : " (clients must prove the key)";
  for (const Endpoint& endpoint : endpoints) {
    log.Line(std::string(endpoint.tls != nullptr ? "listening for TLS on " : "listening on ") +
             endpoint.listener->address() + key_note);
  }

  Clients clients(settings, log);
  std::vector<std::thread> acceptors;
  for (size_t i = 1; i < endpoints.size(); ++i) {
    acceptors.emplace_back(
        [&endpoint = endpoints[i], &clients, &log] { AcceptUntilStopped(endpoint, clients, log); });
  }
  AcceptUntilStopped(endpoints[0], clients, log);
  for (std::thread& acceptor : acceptors) acceptor.join();
  endpoints.clear();  // no more connects
  clients.Stop();
  log.Line("stopped");
  return 0;
}

}  // namespace qbx::server
