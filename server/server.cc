// Accepting clients and running their connections.
#include "server/server.h"

#include <atomic>
#include <list>
#include <memory>
#include <thread>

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

}  // namespace

int RunServer(const ServerSettings& settings, Log& log) {
  std::string host;
  uint16_t port = 0;
  if (!os::SplitHostPort(settings.listen, &host, &port)) {
    log.Line("cannot listen on \"" + settings.listen + "\": not a HOST:PORT address");
    return 2;
  }
  std::string why;
  std::unique_ptr<os::Listener> listener = os::Listener::Open(host, port, &why);
  if (listener == nullptr) {
    log.Line("cannot listen on " + settings.listen + ": " + why);
    return 2;
  }
  if (!listener->loopback() && settings.key.empty()) {
    log.Line("refusing to listen on " + listener->address() +
             " without a key: give --key-file, or listen on a loopback address");
    return 2;
  }
  for (size_t i = 0; i < settings.shares.size(); ++i) {
    log.Line("share " + settings.shares.Describe(i));
  }
  log.Line("listening on " + listener->address() +
           (settings.key.empty() ? "" : " (clients must prove the key)"));

  std::atomic<bool> stopping{false};
  std::atomic<int> busy_answers{0};
  std::list<Worker> workers;
  int active = 0;
  while (!os::StopRequested()) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = workers.erase(it);
        --active;
      } else {
        ++it;
      }
    }
    std::unique_ptr<os::Socket> socket = listener->Accept(kAcceptSliceMs, &why);
    if (socket == nullptr) {
      if (!why.empty()) log.Line("server error: accept: " + why);
      continue;
    }
    auto stream = std::make_unique<net::SocketStream>(std::move(socket));
    if (active >= settings.max_clients) {
      log.Line("busy: refused " + stream->PeerAddress() + " (" +
               std::to_string(settings.max_clients) + " clients connected)");
      if (busy_answers.load() >= kMaxBusyAnswers) continue;
      ++busy_answers;
      std::thread([s = std::move(stream), &busy_answers, timeout = settings.hello_timeout_ms] {
        Connection::RefuseBusy(*s, timeout);
        --busy_answers;
      }).detach();
      continue;
    }
    workers.emplace_back();
    Worker& worker = workers.back();
    ++active;
    worker.thread =
        std::thread([&worker, &settings, &log, &stopping, s = std::move(stream)]() mutable {
          {
            Connection connection(std::move(s), settings, log, stopping);
            connection.Serve();
          }
          worker.done.store(true);
        });
  }
  log.Line("stopping: " + std::to_string(active) + " clients finish their requests");
  listener.reset();
  stopping.store(true);
  for (Worker& worker : workers) worker.thread.join();
  // Busy answers are bounded by their hello timeout.
  while (busy_answers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log.Line("stopped");
  return 0;
}

}  // namespace qbx::server
