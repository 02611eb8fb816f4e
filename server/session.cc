// One client's requests on a local engine session.
#include "server/session.h"

#include <algorithm>

#include "engine/errors.h"
#include "engine/local/local_session.h"
#include "os/os.h"
#include "server/write_queue.h"

namespace qbx::server {
namespace {

// The table files a session of the server may open: never links out of the shares. The shares
// are the server's, which outlive every session.
engine::FileFilter Admits(const Shares& shares) {
  return [shares = &shares](const std::string& real_path) { return shares->Holds(real_path); };
}

}  // namespace

Session::Session(const Shares& shares, os::Env* env, Log& log, std::string peer,
                 engine::SessionLimits limits)
    : shares_(shares), env_(env), log_(log), limits_(limits), peer_(std::move(peer)) {}

Session::~Session() {
  // Loads and result sets first: they belong to the engine session.
  load_.reset();
  results_.clear();
  session_.reset();
  for (const std::string& path : handed_) {
    if (env_->RemoveFile(path).ok()) {
      log_.Line("removed " + path + ", a conversion " + peer_ + " did not take");
    }
  }
}

engine::Session& Session::OpenSession() {
  if (session_ == nullptr) {
    throw engine::EngineError(engine::kErrDirectory,
                              "no data directory is open on this connection");
  }
  return *session_;
}

std::string Session::ClientText(std::string text) const {
  // Engine texts quote the paths they name. Each quoted server path becomes the client's: the
  // data directory as the client named it, any other path through the shares.
  size_t open = text.find('"');
  while (open != std::string::npos) {
    const size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    const std::string quoted = text.substr(open + 1, close - open - 1);
    const std::string client = !directory_.empty() && quoted == directory_
                                   ? client_directory_
                                   : shares_.ToClient(quoted, share_);
    if (client.empty()) {
      open = close;  // not a server path: its closing quote may open the next one
      continue;
    }
    text.replace(open + 1, quoted.size(), client);
    open = text.find('"', open + 1 + client.size() + 1);
  }
  return text;
}

void Session::Interrupt() {
  if (engine::LocalSession* local = local_.load()) local->Interrupt();
}

void Session::Answered(bool reached) {
  for (const std::string* path : {&converted_.table_path, &converted_.memo_path}) {
    if (path->empty()) continue;
    if (reached) {
      handed_.push_back(*path);
    } else {
      env_->RemoveFile(*path).IgnoreError();
    }
  }
  converted_ = engine::ConvertedTable{};
}

net::Done Session::Open(const net::Open& request) {
  if (session_ != nullptr) {
    throw engine::EngineError(engine::kErrDirectory,
                              "a data directory is open on this connection already");
  }
  engine::CheckConnectPath(request.path);
  const std::string directory = shares_.ToServer(request.path, &share_);
  // Table files that are links out of the shares are never opened.
  auto session = std::make_unique<engine::LocalSession>(directory, env_, Admits(shares_), limits_);
  session_ = std::move(session);
  local_ = static_cast<engine::LocalSession*>(session_.get());
  directory_ = directory;
  client_directory_ = request.path;
  log_.Line("opened " + directory + " for " + peer_);
  return {};
}

net::Done Session::Execute(const net::Execute& request) {
  engine::Session& session = OpenSession();
  // A transaction's statements run on: the transaction holds its tables' locks already, or
  // waits for them on the files itself.
  if (local_.load()->InTransaction()) {
    session.Execute(request.sql);
  } else {
    WriteQueue::Shared().Execute(*local_.load(), env_, directory_, Admits(shares_), request.sql);
  }
  return {};
}

net::ResultOpened Session::OpenResult(const net::OpenResult& request) {
  latest_result_ = 0;  // a conversion sent behind a query that fails finds no result set
  std::unique_ptr<engine::ResultSet> result = OpenSession().Open(request.sql);
  net::ResultOpened answer;
  if (result != nullptr) {
    answer.result_id = next_result_++;
    results_[answer.result_id] = std::move(result);
    latest_result_ = answer.result_id;
  }
  return answer;
}

net::Done Session::CloseResult(const net::CloseResult& request) {
  results_.erase(request.result_id);
  return {};
}

net::Converted Session::Convert(const net::Convert& request) {
  const uint32_t id =
      request.result_id == net::Convert::kLatestResult ? latest_result_ : request.result_id;
  auto result = results_.find(id);
  if (result == results_.end()) {
    throw engine::EngineError(engine::kErrSql, "the result set to convert is not open");
  }
  const std::string server_path = shares_.ToServer(request.path);
  // The files of earlier conversions the client has moved are no longer the connection's.
  handed_.erase(std::remove_if(handed_.begin(), handed_.end(),
                               [](const std::string& path) { return !os::PathExists(path); }),
                handed_.end());
  converted_ = OpenSession().ConvertTable(*result->second, server_path);
  // The client moves the files by the names it knows them under.
  const std::string client_folder = request.path.substr(0, os::FileNameStart(request.path));
  auto client_name = [&](const std::string& path) -> std::string {
    if (path.empty()) return "";
    if (os::DirectoryOf(path) == os::DirectoryOf(server_path)) {
      return client_folder + path.substr(os::FileNameStart(path));
    }
    return shares_.ToClient(path, share_);
  };
  return net::Converted{client_name(converted_.table_path), client_name(converted_.memo_path)};
}

net::TableFound Session::FindTable(const net::FindTable& request) {
  engine::Session& session = OpenSession();
  // A path is the client's, the data directory's as the client names it when relative: it is
  // mapped and confined before anything looks at it. A plain name is a table of the directory.
  std::string name = request.name;
  if (os::HasSeparator(name)) {
    const bool absolute = name[0] == '\\' || name[0] == '/' || (name.size() > 1 && name[1] == ':');
    try {
      name = shares_.ToServer(absolute ? name : client_directory_ + "/" + name);
    } catch (const engine::EngineError& e) {
      if (e.code() != engine::kErrNotShared) throw;
      throw engine::EngineError(
          engine::kErrNotShared,
          "the path \"" + request.name + "\" lies outside the shares of this server");
    }
  }
  const engine::TableFile table = session.FindTable(name);
  return net::TableFound{shares_.ToClient(table.path, share_), table.name};
}

net::Done Session::CopyStructure(const net::CopyStructure& request) {
  const engine::TableFile table{shares_.ToServer(request.table_path), request.table_name};
  OpenSession().CopyTableStructure(table, shares_.ToServer(request.target_path));
  return {};
}

net::Done Session::BeginLoad(const net::BeginLoad& request) {
  engine::Session& session = OpenSession();
  if (load_ != nullptr) {
    throw engine::EngineError(engine::kErrSql, "a table load is open on this connection already");
  }
  load_ = session.BeginLoad(request.sql);
  return {};
}

net::RowsLoaded Session::LoadRows(const net::LoadRows& request) {
  if (load_ == nullptr) {
    throw engine::EngineError(engine::kErrSql, "no table load is open on this connection");
  }
  net::RowsLoaded answer;
  try {
    load_->Add(engine::LoadRows(request.data, request.rows));
  } catch (const engine::RowRefused& e) {
    answer.refused_row = e.row() + 1;
    answer.code = e.code();
    answer.text = ClientText(e.text());
  }
  return answer;
}

net::Done Session::FinishLoad(const net::FinishLoad&) {
  if (load_ == nullptr) {
    throw engine::EngineError(engine::kErrSql, "no table load is open on this connection");
  }
  std::unique_ptr<engine::TableLoad> load = std::move(load_);
  load->Finish();
  return {};
}

net::Done Session::AbandonLoad(const net::AbandonLoad&) {
  load_.reset();
  return {};
}

}  // namespace qbx::server
