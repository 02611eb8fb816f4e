// Accepting clients on the plain and the TLS listener, each on a thread of its own, and running
// their connections.
#include "server/server.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket_stream.h"
#include "os/process.h"
#include "os/socket.h"

namespace qbx::server {
namespace {

constexpr int kAcceptSliceMs = 200;
// Clients refused as busy are answered on threads of their own, so a silent one cannot hold up
// the listener; beyond this many at once the rest are closed unanswered.
constexpr int kMaxBusyAnswers = 16;

struct Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

struct Endpoint {
  std::unique_ptr<os::Listener> listener;
  const net::TlsServerContext* tls;  // null: plain
};

// What the listeners share: the clients' threads, counted against the most allowed.
class Clients {
 public:
  Clients(const ServerSettings& settings, Log& log) : settings_(settings), log_(log) {}

  // Serves the client on a thread of its own, or refuses it as busy.
  void Add(std::unique_ptr<net::Stream> stream, const net::TlsServerContext* tls) {
    std::lock_guard<std::mutex> lock(mutex_);
    Reap();
    if (static_cast<int>(workers_.size()) >= settings_.max_clients) {
      log_.Line("busy: refused " + stream->PeerAddress() + (tls != nullptr ? " (TLS)" : "") + " (" +
                std::to_string(settings_.max_clients) + " clients connected)");
      if (busy_answers_.load() >= kMaxBusyAnswers) return;
      ++busy_answers_;
      std::thread([this, s = std::move(stream), tls]() mutable {
        Connection::RefuseBusy(std::move(s), tls, settings_.hello_timeout_ms);
        --busy_answers_;
      }).detach();
      return;
    }
    workers_.emplace_back();
    Worker& worker = workers_.back();
    worker.thread = std::thread([this, &worker, tls, s = std::move(stream)]() mutable {
      {
        Connection connection(std::move(s), tls, settings_, log_, stopping_);
        connection.Serve();
      }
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
    // Busy answers are bounded by their hello timeout.
    while (busy_answers_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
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
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_answers_{0};
};

void AcceptUntilStopped(Endpoint& endpoint, Clients& clients, Log& log) {
  while (!os::StopRequested()) {
    std::unique_ptr<os::Socket> socket;
    const os::Status accepted = endpoint.listener->Accept(kAcceptSliceMs, &socket);
    if (!accepted.ok()) log.Line("server error: accept: " + accepted.message());
    if (socket == nullptr) continue;
    clients.Add(std::make_unique<net::SocketStream>(std::move(socket)), endpoint.tls);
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
