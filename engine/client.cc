// Connecting through the server types, and the operations the components ask of a session.
// The remote type is a session through the database server; the Internet type is the same
// session inside TLS, the server's certificate verified against the CA file of the settings.
#include "engine/client.h"

#include "engine/errors.h"
#include "engine/local/local_session.h"
#include "engine/remote/remote_session.h"
#include "net/protocol.h"
#include "os/os.h"

namespace qbx::engine {

// Length is counted in bytes, and a path of exactly kMaxConnectPath still passes. DbConnect calls
// this before it reads any setting, so a path that is too long throws its own error code and not
// kErrNoServer.
void CheckConnectPath(const std::string& connect_path) {
  if (connect_path.size() > kMaxConnectPath) {
    throw EngineError(kErrConnectPathTooLong, "the connect path \"" + connect_path +
                                                  "\" is longer than " +
                                                  std::to_string(kMaxConnectPath) + " characters");
  }
}

namespace {

// The server timeout of the settings in milliseconds, or 0 with *why set when it is no number of
// seconds in the range.
int ServerWaitMs(std::string* why) {
  const std::string text = os::GetEnv(kServerTimeoutVariable);
  if (text.empty()) return kDefaultServerTimeoutS * 1000;
  // The limit of four digits keeps std::stoi from overflowing or throwing. Other text, such as
  // "-5" or "1e3", counts as 0 and is left to the range check below.
  const bool digits = text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
  const int seconds = digits ? std::stoi(text) : 0;
  if (seconds < kMinServerTimeoutS || seconds > kMaxServerTimeoutS) {
    *why = std::string("not tried, ") + kServerTimeoutVariable + " is \"" + text +
           "\", not a whole number of seconds from " + std::to_string(kMinServerTimeoutS) + " to " +
           std::to_string(kMaxServerTimeoutS);
    return 0;
  }
  return seconds * 1000;
}

// A whole number from `low` to `high` in `text`, or false.
bool ReadWhole(const std::string& text, int64_t low, int64_t high, int64_t* value) {
  // Nine digits at most keep std::stoll in range, and leading zeros count: "0000000005" is
  // refused. Signs and spaces are refused too.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoll(text);
  // The value is already stored when the range check fails, so callers must not use it after
  // false.
  return *value >= low && *value <= high;
}

}  // namespace

// Unset variables leave a statement timeout of 0, meaning no limit, and the default memory limit.
// After false, `limits` may be half filled: a bad memory setting is found only once the timeout is
// stored.
bool LimitsFromSettings(SessionLimits* limits, std::string* why) {
  *limits = SessionLimits{};
  const std::string timeout = os::GetEnv(kStatementTimeoutVariable);
  int64_t seconds = 0;
  if (!timeout.empty() && !ReadWhole(timeout, 0, kMaxStatementTimeoutS, &seconds)) {
    *why = std::string(kStatementTimeoutVariable) + " is \"" + Quoted(timeout) +
           "\", not a whole number of seconds from 0 (no limit) to " +
           std::to_string(kMaxStatementTimeoutS);
    return false;
  }
  limits->statement_timeout_ms = seconds * 1000;
  const std::string memory = os::GetEnv(kMemoryLimitVariable);
  int64_t mib = kDefaultMemoryLimitMiB;
  if (!memory.empty() && !ReadWhole(memory, kMinMemoryLimitMiB, kMaxMemoryLimitMiB, &mib)) {
    *why = std::string(kMemoryLimitVariable) + " is \"" + Quoted(memory) +
           "\", not a whole number of MiB from " + std::to_string(kMinMemoryLimitMiB) + " to " +
           std::to_string(kMaxMemoryLimitMiB);
    return false;
  }
  // MiB to bytes: 256 becomes 268435456.
  limits->memory_bytes = mib << 20;
  return true;
}

// Tries the chosen types in a fixed order, remote, Internet, local, and returns the first session
// that opens. Each type passed over leaves its reason in `tried`, which ends up in the final
// error.
std::unique_ptr<Session> DbConnect(const std::string& connect_path, unsigned server_types,
                                   os::Env* env) {
  CheckConnectPath(connect_path);
  std::string tried;
  auto note = [&tried](const std::string& text) { tried += (tried.empty() ? "" : "; ") + text; };
  std::string bad_wait;
  // Read once for both network types, and not at all for a purely local connect, which a bad
  // timeout therefore cannot disturb.
  const int wait_ms =
      (server_types & (kServerRemote | kServerInternet)) != 0 ? ServerWaitMs(&bad_wait) : 0;
  if (server_types & kServerRemote) {
    std::string address = os::GetEnv(kServerVariable);
    if (address.empty()) address = net::DefaultAddress();
    // A bad timeout rules out this type without throwing, so a later type can still answer.
    if (!bad_wait.empty()) {
      note("remote server at " + address + ": " + bad_wait);
    } else {
      try {
        return RemoteSession::Connect(env, address, connect_path,
                                      os::GetEnv(kServerKeyFileVariable), kConnectTimeoutMs,
                                      wait_ms);
      } catch (const ServerUnavailable& e) {
        // Only ServerUnavailable moves on to the next type; another exception leaves DbConnect at
        // once.
        note("remote server at " + address + ": " + e.what());
      }
    }
  }
  if (server_types & kServerInternet) {
    const std::string address = os::GetEnv(kInternetServerVariable);
    const std::string ca_file = os::GetEnv(kInternetCaVariable);
    // Unlike the remote type, this one has no default address to fall back on.
    if (address.empty()) {
      note(std::string("Internet server: not tried, no address set in ") + kInternetServerVariable);
    } else if (!bad_wait.empty()) {
      note("Internet server at " + address + ": " + bad_wait);
    } else if (ca_file.empty()) {
      // Without a CA file no connection is attempted, rather than one with an unverified
      // certificate.
      note("Internet server at " + address + ": not tried, no CA file set in " +
           kInternetCaVariable + " to verify its certificate against");
    } else {
      try {
        return RemoteSession::Connect(env, address, connect_path,
                                      os::GetEnv(kServerKeyFileVariable), kConnectTimeoutMs,
                                      wait_ms, ca_file);
      } catch (const ServerUnavailable& e) {
        note("Internet server at " + address + ": " + e.what());
      }
    }
  }
  if (server_types & kServerLocal) {
    SessionLimits limits;
    std::string bad_limit;
    // Bad limits refuse the local session instead of opening it with defaults.
    if (LimitsFromSettings(&limits, &bad_limit)) {
      return std::make_unique<LocalSession>(connect_path, env, FileFilter{}, limits);
    }
    note("local server: not tried, " + bad_limit);
  }
  // Still empty only if none of the three type bits was set, since a chosen type returns, throws
  // or adds a note.
  if (tried.empty()) tried = "no server type chosen";
  throw EngineError(kErrNoServer,
                    "no database server answered for \"" + connect_path + "\" (" + tried + ")");
}

ConvertedTable DbConvertTable(Session& session, ResultSet& result, const std::string& path) {
  return session.ConvertTable(result, path);
}

void DbCopyTableStructure(Session& session, const TableFile& table, const std::string& path) {
  session.CopyTableStructure(table, path);
}

}  // namespace qbx::engine
