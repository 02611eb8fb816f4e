// The server's load driver: many clients at once, each on a remote session of its own, running a
// mix of small operations; the comparison of the local and the remote type for a small export
// and a large one; and of the plain remote type and the Internet type (TLS) for the small export
// and the connect. Used by bench/server_load.sh and bench/tls_select_bench.sh, which start the
// server.
//   qbx_server_load load DATA_DIR CLIENTS OPERATIONS
//   qbx_server_load compare DATA_DIR ROUNDS
//   qbx_server_load tls DATA_DIR ROUNDS RUNS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "os/os.h"

namespace {

using qbx::engine::DbConnect;
using qbx::engine::EngineError;
using qbx::engine::Session;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One small export: the result written into the data directory, then removed again.
void SmallSelect(Session& session, const std::string& dir, const std::string& name) {
  auto result = session.Open("SELECT * FROM items WHERE id <= 5");
  const auto written = qbx::engine::DbConvertTable(session, *result, qbx::os::JoinPath(dir, name));
  qbx::os::Env::Default()->RemoveFile(written.table_path).IgnoreError();
  if (!written.memo_path.empty())
    qbx::os::Env::Default()->RemoveFile(written.memo_path).IgnoreError();
}

int Load(const std::string& dir, int clients, int operations) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> updates{0}, locked{0}, locked_open{0}, errors{0};
  std::mutex first_error_mutex;
  std::string first_error;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        std::unique_ptr<Session> session = DbConnect(dir, qbx::engine::kServerRemote);
        latencies[c].reserve(operations);
        for (int i = 0; i < operations; ++i) {
          const auto t0 = Clock::now();
          try {
            switch (i % 3) {
              case 0:
                session->Execute("UPDATE counter SET n = n + 1");
                ++updates;
                break;
              case 1:
                SmallSelect(*session, dir, "L" + std::to_string(c) + ".DBF");
                break;
              default:
                session->Execute("SELECT * FROM items WHERE id = 3");
            }
          } catch (const EngineError& e) {
            // Refusals under contention: the lock wait ran out (6005), or a table file could not
            // be opened while another writer held it (6010 with SQLite's "database is locked").
            if (e.code() == qbx::engine::kErrLocked) {
              ++locked;
            } else if (e.code() == qbx::engine::kErrTableFile &&
                       std::string(e.what()).find("database is locked") != std::string::npos) {
              ++locked_open;
            } else {
              throw;
            }
          }
          latencies[c].push_back(Micros(Clock::now() - t0));
        }
      } catch (const std::exception& e) {
        ++errors;
        std::lock_guard<std::mutex> lock(first_error_mutex);
        if (first_error.empty()) first_error = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))];
  };
  std::printf("clients %d, operations %zu in %.2f s: %.0f operations/s\n", clients, all.size(),
              seconds, all.size() / seconds);
  std::printf("latency p50 %.0f us, p99 %.0f us\n", at(0.5), at(0.99));
  std::printf(
      "updates done %ld, lock refusals %ld (6005) + %ld (6010, locked on open), "
      "other errors %ld%s%s\n",
      updates.load(), locked.load(), locked_open.load(), errors.load(),
      first_error.empty() ? "" : ": ", first_error.c_str());
  // The script compares the counter with this figure.
  std::printf("UPDATES=%ld\n", updates.load());
  return errors.load() == 0 ? 0 : 1;
}

double TimeIt(Session& session, const std::string& dir, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) SmallSelect(session, dir, "CMP.DBF");
  return Micros(Clock::now() - start) / rounds;
}

double TimeBig(Session& session, const std::string& dir) {
  const auto start = Clock::now();
  auto result = session.Open("SELECT * FROM big");
  const auto written =
      qbx::engine::DbConvertTable(session, *result, qbx::os::JoinPath(dir, "BIG.DBF"));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  qbx::os::Env::Default()->RemoveFile(written.table_path).IgnoreError();
  if (!written.memo_path.empty())
    qbx::os::Env::Default()->RemoveFile(written.memo_path).IgnoreError();
  return seconds;
}

int Compare(const std::string& dir, int rounds) {
  auto local = DbConnect(dir, qbx::engine::kServerLocal);
  auto remote = DbConnect(dir, qbx::engine::kServerRemote);
  TimeIt(*local, dir, 20);
  TimeIt(*remote, dir, 20);
  const double local_us = TimeIt(*local, dir, rounds);
  const double remote_us = TimeIt(*remote, dir, rounds);
  std::printf(
      "small export (open + convert of 5 rows): local %.0f us, remote %.0f us, ratio %.2f\n",
      local_us, remote_us, remote_us / local_us);
  const double local_s = TimeBig(*local, dir);
  const double remote_s = TimeBig(*remote, dir);
  std::printf("large export (table big): local %.2f s, remote %.2f s, ratio %.2f\n", local_s,
              remote_s, remote_s / local_s);
  return 0;
}

// Best of `runs`: the mean time of a connect of `type`, through to the opened data directory.
double TimeConnect(const std::string& dir, unsigned type, int runs) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    auto session = DbConnect(dir, type);
    best = std::min(best, Micros(Clock::now() - start));
  }
  return best;
}

int CompareTls(const std::string& dir, int rounds, int runs) {
  auto remote = DbConnect(dir, qbx::engine::kServerRemote);
  auto internet = DbConnect(dir, qbx::engine::kServerInternet);
  TimeIt(*remote, dir, 50);
  TimeIt(*internet, dir, 50);
  double remote_us = 1e300, internet_us = 1e300;
  // Taken in turn, so that a slow moment of the machine falls on both.
  for (int r = 0; r < runs; ++r) {
    remote_us = std::min(remote_us, TimeIt(*remote, dir, rounds));
    internet_us = std::min(internet_us, TimeIt(*internet, dir, rounds));
  }
  std::printf("small SelectDB (open + convert of 5 rows), best of %d x %d, after the connect:\n",
              runs, rounds);
  std::printf("  remote (plain)   %8.0f us\n", remote_us);
  std::printf("  Internet (TLS)   %8.0f us   (%.2fx plain; goal <= 1.5x)\n", internet_us,
              internet_us / remote_us);
  const double plain_connect = TimeConnect(dir, qbx::engine::kServerRemote, runs * 4);
  const double tls_connect = TimeConnect(dir, qbx::engine::kServerInternet, runs * 4);
  std::printf("connect through to the open data directory, best of %d:\n", runs * 4);
  std::printf(
      "  remote (plain)   %8.0f us\n  Internet (TLS)   %8.0f us   (the handshake: %.0f us)\n",
      plain_connect, tls_connect, tls_connect - plain_connect);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "load") {
    return Load(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 4 && std::string(argv[1]) == "compare") {
    return Compare(argv[2], std::atoi(argv[3]));
  }
  if (argc == 5 && std::string(argv[1]) == "tls") {
    return CompareTls(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: qbx_server_load load DATA_DIR CLIENTS OPERATIONS\n"
               "       qbx_server_load compare DATA_DIR ROUNDS\n"
               "       qbx_server_load tls DATA_DIR ROUNDS RUNS\n");
  return 2;
}
