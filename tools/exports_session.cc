// qbx's session over the library's exports.
#include "tools/exports_session.h"

#include <cstdio>
#include <vector>

#include "engine/client.h"
#include "library/quilbrexAds.h"

namespace qbx::tools {
namespace {

// Results of the exports that this session tells apart; other values are reported as bare numbers.
constexpr int kDone = 1;
constexpr int kOpened = 103;
constexpr int kFailed = -1;
constexpr int kMoveFailed = -98;

std::string LastError() { return getLastErrorDB(); }

}  // namespace

// Each carriage return starts a new line indented by four spaces, so a text of several lines stays
// under the message it belongs to.
std::string Readable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\n    ";
    } else {
      out += c;
    }
  }
  return out;
}

// The server types are set before InitDB opens the directory, and left alone when only remote
// servers are wanted. Nothing is thrown here for a failed InitDB: any result but 103 leaves ok_
// false, which callers must check before using the session.
ExportsSession::ExportsSession(const std::string& data_dir, bool remote_only, bool verbose)
    : data_dir_(data_dir), remote_only_(remote_only), verbose_(verbose) {
  Report("InitDll(0)", InitDll(0));
  if (!remote_only) Report("SetAllServerTypes(1)", SetAllServerTypes(1));
  init_result_ = InitDB(data_dir.c_str(), 0);
  Report("InitDB(\"" + data_dir + "\")", init_result_);
  ok_ = init_result_ == kOpened;
}

// The engine session is released before CloseDB, and CloseDB is called even if InitDB failed.
ExportsSession::~ExportsSession() {
  engine_.reset();
  Report("CloseDB()", CloseDB());
}

// Connects on first use and keeps the session for later calls. The reference is good until
// CloseEngine or the destructor; a call after CloseEngine connects anew.
engine::Session& ExportsSession::Engine() {
  if (engine_ == nullptr) {
    engine_ =
        engine::DbConnect(data_dir_, remote_only_ ? engine::kServerRemote
                                                  : engine::kServerRemote | engine::kServerLocal |
                                                        engine::kServerInternet);
  }
  return *engine_;
}

void ExportsSession::CloseEngine() { engine_.reset(); }

void ExportsSession::Report(const std::string& call, int result) const {
  if (verbose_) std::printf("%s -> %d\n", call.c_str(), result);
}

bool ExportsSession::Exec(const std::string& sql, std::string* error) {
  const int result = ExecDB(0, sql.c_str());
  // Report tests verbose_ too; testing it here saves building a copy of a long statement that
  // would not be printed.
  if (verbose_) Report("ExecDB(\"" + sql + "\")", result);
  if (result == kDone) return true;
  *error = result == kFailed ? LastError() : "ExecDB returned " + std::to_string(result);
  return false;
}

int ExportsSession::Select(const std::string& sql, const std::string& dest_dir,
                           std::string* file_name, std::string* error) {
  // SelectDB takes a writable, NUL-terminated buffer, which c_str() cannot give. It holds the name
  // and its NUL, so a name of 8 bytes makes 9. Only on success is the buffer copied back to
  // *file_name, up to its first NUL.
  std::vector<char> buffer(file_name->begin(), file_name->end());
  buffer.push_back('\0');
  const int result = SelectDB(0, sql.c_str(), dest_dir.c_str(), buffer.data());
  if (verbose_)
    Report("SelectDB(\"" + sql + "\", \"" + dest_dir + "\", \"" + *file_name + "\")", result);
  if (result == kDone) {
    *file_name = buffer.data();
  } else {
    *error = result == kFailed || result == kMoveFailed
                 ? LastError()
                 : "SelectDB returned " + std::to_string(result);
  }
  return result;
}

bool ExportsSession::Copy(const std::string& table, const std::string& dest_dir,
                          const std::string& file_name, std::string* error) {
  // Only -1 has its text fetched from the library; another failure puts its number in *error. On
  // success *error is left as it was.
  const int result = CopyDB(0, table.c_str(), dest_dir.c_str(), file_name.c_str());
  Report("CopyDB(\"" + table + "\", \"" + dest_dir + "\", \"" + file_name + "\")", result);
  if (result == kDone) return true;
  *error = result == kFailed ? LastError() : "CopyDB returned " + std::to_string(result);
  return false;
}

}  // namespace qbx::tools
