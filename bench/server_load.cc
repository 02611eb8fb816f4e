// The server's load driver: many clients at once, each on a remote session of its own, all
// incrementing one counter (the hot row), or running a mix of small operations; the comparison of
// the local and the remote type for a small export and a large one; and of the local, the plain
// remote and the Internet type (TLS) for the small export and the connect. Used by
// bench/server_load.sh and bench/tls_select_bench.sh, which start the server. Every load stops by
// itself: after OPERATIONS per client or SECONDS, whichever comes first.
//   qbx_server_load hot DATA_DIR CLIENTS OPERATIONS SECONDS
//   qbx_server_load load DATA_DIR CLIENTS OPERATIONS SECONDS
//   qbx_server_load compare DATA_DIR ROUNDS
//   qbx_server_load types DATA_DIR ROUNDS RUNS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// One small export as SelectDB makes it, the query and its conversion in one step: the result
// written into the data directory, then removed again.
void SmallSelect(Session& session, const std::string& dir, const std::string& name) {
  std::unique_ptr<qbx::engine::ResultSet> result;
  const auto written = session.OpenAndConvert("SELECT * FROM items WHERE id <= 5",
                                              qbx::os::JoinPath(dir, name), &result);
  qbx::os::Env::Default()->RemoveFile(written.table_path).IgnoreError();
  if (!written.memo_path.empty())
    qbx::os::Env::Default()->RemoveFile(written.memo_path).IgnoreError();
}

// Refusals under contention: the lock wait ran out (6005), or a table file could not be opened
// while another writer held it (6010 with SQLite's "database is locked").
enum class Refusal { kNone, kLocked, kLockedOpen };
Refusal RefusalOf(const EngineError& e) {
  if (e.code() == qbx::engine::kErrLocked) return Refusal::kLocked;
  if (e.code() == qbx::engine::kErrTableFile &&
      std::string(e.what()).find("database is locked") != std::string::npos) {
    return Refusal::kLockedOpen;
  }
  return Refusal::kNone;
}

double Quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * (sorted.size() - 1))];
}

// CLIENTS threads, each on a session of its own, connect first; then all start together and run
// `operation(session, client, i)` up to OPERATIONS times each, until SECONDS have passed. Prints
// the figures and "UPDATES=" with the number of counter updates done, which the script compares
// with the counter. Fails when any client met an error other than a lock refusal.
template <typename Operation>
int RunLoad(const char* what, const std::string& dir, int clients, int operations,
            double seconds_limit, Operation operation) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> updates{0}, locked{0}, locked_open{0}, errors{0};
  std::mutex mutex;
  std::condition_variable ready_changed;
  int ready = 0;
  bool go = false;
  std::string first_error;
  auto fail = [&](const std::string& message) {
    ++errors;
    std::lock_guard<std::mutex> lock(mutex);
    if (first_error.empty()) first_error = message;
  };
  std::vector<std::thread> threads;
  Clock::time_point start, deadline;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::unique_ptr<Session> session;
      try {
        session = DbConnect(dir, qbx::engine::kServerRemote);
      } catch (const std::exception& e) {
        fail(std::string("connect: ") + e.what());
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        ready_changed.notify_all();
        ready_changed.wait(lock, [&] { return go; });
      }
      if (!session) return;
      try {
        latencies[c].reserve(operations);
        for (int i = 0; i < operations && Clock::now() < deadline; ++i) {
          const auto t0 = Clock::now();
          try {
            if (operation(*session, c, i)) ++updates;
          } catch (const EngineError& e) {
            switch (RefusalOf(e)) {
              case Refusal::kLocked:
                ++locked;
                break;
              case Refusal::kLockedOpen:
                ++locked_open;
                break;
              case Refusal::kNone:
                throw;
            }
          }
          latencies[c].push_back(Micros(Clock::now() - t0));
        }
      } catch (const std::exception& e) {
        fail(e.what());
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    ready_changed.wait(lock, [&] { return ready == clients; });
    start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds_limit));
    go = true;
    ready_changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf("%s: %d clients, %zu operations in %.2f s: %.0f operations/s\n", what, clients,
              all.size(), seconds, all.size() / seconds);
  std::printf("latency p50 %.1f ms, p99 %.1f ms\n", Quantile(all, 0.5) / 1e3,
              Quantile(all, 0.99) / 1e3);
  std::printf(
      "updates done %ld (%.0f/s), lock refusals %ld (6005) + %ld (6010, locked on open), "
      "other errors %ld%s%s\n",
      updates.load(), updates.load() / seconds, locked.load(), locked_open.load(), errors.load(),
      first_error.empty() ? "" : ": ", first_error.c_str());
  // For the script: the counter must equal UPDATES; the table line takes the rest.
  std::printf("UPDATES=%ld\n", updates.load());
  std::printf("FIGURES=%.1f %.3f %.3f %ld\n", updates.load() / seconds, Quantile(all, 0.5) / 1e3,
              Quantile(all, 0.99) / 1e3, locked.load() + locked_open.load());
  return errors.load() == 0 ? 0 : 1;
}

int Hot(const std::string& dir, int clients, int operations, double seconds) {
  return RunLoad("hot row", dir, clients, operations, seconds, [](Session& session, int, int) {
    session.Execute("UPDATE counter SET n = n + 1");
    return true;
  });
}

int Load(const std::string& dir, int clients, int operations, double seconds) {
  return RunLoad("mixed", dir, clients, operations, seconds,
                 [&dir](Session& session, int c, int i) {
                   switch (i % 3) {
                     case 0:
                       session.Execute("UPDATE counter SET n = n + 1");
                       return true;
                     case 1:
                       SmallSelect(session, dir, "L" + std::to_string(c) + ".DBF");
                       return false;
                     default:
                       session.Execute("SELECT * FROM items WHERE id = 3");
                       return false;
                   }
                 });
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A small SelectDB through the local, the plain remote and the Internet type (TLS), RUNS runs of
// ROUNDS calls of each. The calls are taken in turn, one of each type a round (the type that goes
// first changes from round to round), so that a slow moment of the machine, or of its disk, whose
// flush of the result files is most of a call, falls on all three alike. A run's ratio is that of
// its sums; the medians of the runs, and their spread, are printed.
double Spread(const std::vector<double>& values, double* low, double* high) {
  *low = *std::min_element(values.begin(), values.end());
  *high = *std::max_element(values.begin(), values.end());
  return *high - *low;
}

int CompareTypes(const std::string& dir, int rounds, int runs) {
  std::unique_ptr<Session> sessions[3] = {DbConnect(dir, qbx::engine::kServerLocal),
                                          DbConnect(dir, qbx::engine::kServerRemote),
                                          DbConnect(dir, qbx::engine::kServerInternet)};
  for (auto& session : sessions) TimeIt(*session, dir, 50);
  std::vector<double> local_us, remote_us, internet_us, remote_local, tls_plain;
  std::vector<double> remote_extra, tls_extra;  // per round: remote - local, TLS - plain
  for (int r = 0; r < runs; ++r) {
    double sums[3] = {0, 0, 0};
    for (int i = 0; i < rounds; ++i) {
      double us[3];
      for (int k = 0; k < 3; ++k) {
        const int type = (i + k) % 3;
        us[type] = TimeIt(*sessions[type], dir, 1);
        sums[type] += us[type];
      }
      remote_extra.push_back(us[1] - us[0]);
      tls_extra.push_back(us[2] - us[1]);
    }
    local_us.push_back(sums[0] / rounds);
    remote_us.push_back(sums[1] / rounds);
    internet_us.push_back(sums[2] / rounds);
    remote_local.push_back(sums[1] / sums[0]);
    tls_plain.push_back(sums[2] / sums[1]);
  }
  const double l = Median(local_us), p = Median(remote_us), t = Median(internet_us);
  std::printf(
      "small SelectDB (open + convert of 5 rows), %d runs of %d calls of each type, in turn:\n",
      runs, rounds);
  std::printf("  local            %8.0f us (median of the runs' means)\n", l);
  std::printf("  remote (plain)   %8.0f us\n", p);
  std::printf("  Internet (TLS)   %8.0f us\n", t);
  double low = 0, high = 0;
  Spread(remote_local, &low, &high);
  std::printf("  remote/local  median %.2f, runs %.2f to %.2f (goal <= 1.2x):",
              Median(remote_local), low, high);
  for (double ratio : remote_local) std::printf(" %.2f", ratio);
  Spread(tls_plain, &low, &high);
  std::printf("\n  TLS/plain     median %.2f, runs %.2f to %.2f (goal <= 1.2x):", Median(tls_plain),
              low, high);
  for (double ratio : tls_plain) std::printf(" %.2f", ratio);
  std::printf("\n  median of a round's difference: remote - local %.0f us, TLS - plain %.0f us\n",
              Median(remote_extra), Median(tls_extra));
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
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 6 && mode == "hot") {
    return Hot(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (argc == 6 && mode == "load") {
    return Load(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  }
  if (argc == 4 && mode == "compare") return Compare(argv[2], std::atoi(argv[3]));
  if (argc == 5 && mode == "types") {
    return CompareTypes(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr,
               "usage: qbx_server_load hot DATA_DIR CLIENTS OPERATIONS SECONDS\n"
               "       qbx_server_load load DATA_DIR CLIENTS OPERATIONS SECONDS\n"
               "       qbx_server_load compare DATA_DIR ROUNDS\n"
               "       qbx_server_load types DATA_DIR ROUNDS RUNS\n");
  return 2;
}
