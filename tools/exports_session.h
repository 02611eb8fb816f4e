// The library as qbx uses it: a database opened through the exports (InitDll, SetAllServerTypes,
// InitDB), statements run with ExecDB and queries exported with SelectDB, closed with CloseDB. A
// verbose session prints each call and its result, as the plain commands do.
#ifndef QBX_TOOLS_EXPORTS_SESSION_H_
#define QBX_TOOLS_EXPORTS_SESSION_H_

#include <memory>
#include <string>

namespace qbx::engine {
class Session;
}  // namespace qbx::engine

namespace qbx::tools {

// The text of a library failure, with each carriage return shown as a line break, indented.
std::string Readable(const std::string& text);

class ExportsSession {
 public:
  // Opens `data_dir` with every server type, or the remote one only. Check ok().
  ExportsSession(const std::string& data_dir, bool remote_only, bool verbose);
  ~ExportsSession();  // CloseDB
  ExportsSession(const ExportsSession&) = delete;
  ExportsSession& operator=(const ExportsSession&) = delete;

  bool ok() const { return ok_; }
  int init_result() const { return init_result_; }
  const std::string& data_dir() const { return data_dir_; }

  // ExecDB. False on failure, with getLastErrorDB's text in *error.
  bool Exec(const std::string& sql, std::string* error);

  // SelectDB into dest_dir\file_name. Returns the export's result; on success *file_name holds the
  // buffer's new text (its last three characters FPT), on failure *error the library's text.
  int Select(const std::string& sql, const std::string& dest_dir, std::string* file_name,
             std::string* error);

  // CopyDB. False on failure, with the library's text in *error.
  bool Copy(const std::string& table, const std::string& dest_dir, const std::string& file_name,
            std::string* error);

  // A session of the engine itself on the same data directory, through the same server types,
  // for what the exports have no call for (a table load); opened when first asked for. Throws
  // engine::EngineError.
  engine::Session& Engine();
  void CloseEngine();

 private:
  void Report(const std::string& call, int result) const;

  std::string data_dir_;
  bool remote_only_;
  bool verbose_;
  std::unique_ptr<engine::Session> engine_;
  bool ok_ = false;
  int init_result_ = 0;
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_EXPORTS_SESSION_H_
