// Connecting through the server types, and the operations the components ask of a session.
// The remote type is a session through the database server; the Internet type reports the address
// it tried until its TLS transport is there.
#include "engine/client.h"

#include <algorithm>
#include <cstdlib>

#include "engine/errors.h"
#include "engine/local_session.h"
#include "engine/remote_session.h"
#include "engine/sql_text.h"
#include "os/os.h"

namespace qbx::engine {
namespace {

// Tries the server at `address` ("host:port"); returns why it cannot serve the session.
std::string TryServer(const std::string& address) {
  const size_t colon = address.rfind(':');
  const long port =
      colon == std::string::npos ? 0 : std::strtol(address.c_str() + colon + 1, nullptr, 10);
  if (colon == std::string::npos || port <= 0 || port > 65535) return "not a host:port address";
  const std::string reason =
      os::ProbeTcp(address.substr(0, colon), static_cast<uint16_t>(port), kConnectTimeoutMs);
  return reason.empty() ? "the server does not speak this engine's protocol" : reason;
}

}  // namespace

std::unique_ptr<Session> DbConnect(const std::string& connect_path, unsigned server_types) {
  if (connect_path.size() > kMaxConnectPath) {
    throw EngineError(kErrConnectPathTooLong, "the connect path \"" + connect_path +
                                                  "\" is longer than " +
                                                  std::to_string(kMaxConnectPath) + " characters");
  }
  std::string tried;
  auto note = [&tried](const std::string& text) { tried += (tried.empty() ? "" : "; ") + text; };
  if (server_types & kServerRemote) {
    std::string address = os::GetEnv(kServerVariable);
    if (address.empty()) address = kDefaultServer;
    try {
      return RemoteSession::Connect(address, connect_path, os::GetEnv(kServerKeyFileVariable),
                                    kConnectTimeoutMs);
    } catch (const ServerUnavailable& e) {
      note("remote server at " + address + ": " + e.what());
    }
  }
  if (server_types & kServerInternet) {
    const std::string address = os::GetEnv(kInternetServerVariable);
    note(address.empty() ? std::string("Internet server: none set in ") + kInternetServerVariable
                         : "Internet server at " + address + ": " + TryServer(address));
  }
  if (server_types & kServerLocal) return std::make_unique<LocalSession>(connect_path);
  if (tried.empty()) tried = "no server type chosen";
  throw EngineError(kErrNoServer,
                    "no database server answered for \"" + connect_path + "\" (" + tried + ")");
}

ConvertedTable DbConvertTable(Session& session, ResultSet& result, const std::string& path,
                              TableType type) {
  return session.ConvertTable(result, path, type);
}

void DbCopyTableStructure(Session& session, const TableFile& table, const std::string& path) {
  session.CopyTableStructure(table, path);
}

std::vector<std::string> ParameterNames(const std::string& sql) {
  std::vector<std::string> names;
  for (const Token& t : Tokenize(sql)) {
    if (t.kind == Token::kParameter && t.text[0] == ':') {
      const std::string name = t.text.substr(1);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

}  // namespace qbx::engine
