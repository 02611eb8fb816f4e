// The shares of a server: each maps the path under which client machines see a folder (a drive
// letter, a UNC name, a mount point) to the server's own directory. Every path a client sends is
// mapped through them and confined to its share: a path that maps to none, or that leaves its
// share through ".." or a symbolic link, is refused.
#ifndef QBX_SERVER_SHARES_H_
#define QBX_SERVER_SHARES_H_

#include <string>
#include <vector>

namespace qbx::server {

class Shares {
 public:
  // Adds "CLIENT=SERVER" (split at the first '='). The server directory must exist. Throws
  // qbx::Exception saying what is wrong with `mapping`.
  void Add(const std::string& mapping);
  bool empty() const { return shares_.empty(); }
  size_t size() const { return shares_.size(); }
  // "CLIENT=SERVER" of share `index`, for the log.
  std::string Describe(size_t index) const;
  // The server's directory of share `index`, canonical.
  const std::string& Directory(size_t index) const { return shares_[index].server_directory; }

  // The server's path for `client_path`, which must lie inside a share (its prefix compared
  // without regard to letter case or to '\' versus '/'); *share is set to that share's index.
  // Throws EngineError (kErrNotShared) naming the path when it maps to no share or leaves it.
  std::string ToServer(const std::string& client_path, size_t* share = nullptr) const;

  // True when `server_path` (canonical) is a share's directory or lies beneath one.
  bool Holds(const std::string& server_path) const;

  // The client's path for `server_path` through share `index` (or the first share holding it
  // when that one does not), written with the client prefix's separator. Returns "" when no
  // share holds it.
  std::string ToClient(const std::string& server_path, size_t index) const;

 private:
  struct Share {
    std::string client_text;                  // as given, without a trailing separator
    std::vector<std::string> client_folders;  // lower-case components
    bool client_unc;
    std::string server_directory;  // canonical, without a trailing separator
    char client_separator;
  };

  std::vector<Share> shares_;
};

}  // namespace qbx::server

#endif  // QBX_SERVER_SHARES_H_
