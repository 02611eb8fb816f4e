// Mapping client paths to the server's directories and back, confined to the shares.
#include "server/shares.h"

#include "engine/errors.h"
#include "os/ascii.h"
#include "os/exception.h"
#include "os/os.h"

namespace qbx::server {
namespace {

// The folders of `path`, without empty and "." components.
std::vector<std::string> Components(const std::string& path) {
  // A part is flushed at each separator and once more after the walk, so doubled, leading and
  // trailing separators yield nothing. A ".." is kept, because Add and ToServer each judge it
  // differently.
  std::vector<std::string> parts;
  std::string part;
  os::ForEachPathCharacter(path, [&](size_t at, size_t length) {
    if (length == 1 && os::IsPathSeparator(path[at])) {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.append(path, at, length);
    }
  });
  if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// Components drops leading separators, so "//srv/data" and "/srv/data" split alike; this test is
// what keeps the two apart.
bool IsUnc(const std::string& path) {
  return path.size() >= 2 && os::IsPathSeparator(path[0]) && os::IsPathSeparator(path[1]);
}

engine::EngineError NotShared(const std::string& path, const std::string& why) {
  return engine::EngineError(engine::kErrNotShared,
                             "the path \"" + path + "\" " + why + " of this server");
}

// True when `path` is `directory` or lies beneath it.
bool IsInside(const std::string& path, const std::string& directory) {
  if (path.compare(0, directory.size(), directory) != 0) return false;
  // A common prefix is not enough: "/srv/data2" starts with "/srv/data" but lies beside it. The
  // character after the prefix must be a separator, which holds when the file name of the first
  // size + 1 characters starts at their very end. A directory such as "/" already ends with its
  // separator.
  return path.size() == directory.size() ||
         os::FileNameStart(path.substr(0, directory.size() + 1)) == directory.size() + 1 ||
         os::EndsWithSeparator(directory);
}

}  // namespace

// The share is stored only after every check has passed, so a throw leaves the list as it was. The
// order of calls matters: ToServer takes the first share that matches.
void Shares::Add(const std::string& mapping) {
  const size_t equals = mapping.find('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == mapping.size()) {
    throw Exception("the share \"" + mapping +
                    "\" is not of the form CLIENT-PATH=SERVER-DIRECTORY");
  }
  Share share;
  share.client_text = mapping.substr(0, equals);
  // "Z:\" becomes "Z:", but a lone "/" and a bare pair of separators stay, since they would lose
  // their meaning.
  while (share.client_text.size() > 1 && os::EndsWithSeparator(share.client_text) &&
         !(share.client_text.size() == 2 && IsUnc(share.client_text))) {
    share.client_text.pop_back();
  }
  share.client_unc = IsUnc(share.client_text);
  for (const std::string& part : Components(share.client_text)) {
    if (part == "..")
      throw Exception("the share \"" + mapping + "\" has \"..\" in its client path");
    share.client_folders.push_back(os::AsciiLower(part));
  }
  // A drive letter counts as a backslash path even when no backslash is left, as in "Z:".
  share.client_separator =
      os::FindLastPathCharacter(share.client_text, [](char c) { return c == '\\'; }) !=
                  std::string::npos ||
              share.client_text.find(':') == 1
          ? '\\'
          : '/';
  const std::string server_text = mapping.substr(equals + 1);
  // IsInside compares text, so the directory must be in the same canonical form as the paths
  // resolved later.
  share.server_directory = os::CanonicalPath(server_text);
  if (share.server_directory.empty() || !os::DirectoryExists(share.server_directory)) {
    throw Exception("the server directory \"" + server_text + "\" of the share \"" + mapping +
                    "\" does not exist or is not a directory");
  }
  shares_.push_back(share);
}

std::string Shares::Describe(size_t index) const {
  return shares_[index].client_text + "=" + shares_[index].server_directory;
}

std::string Shares::ToServer(const std::string& client_path, size_t* share_index) const {
  const std::vector<std::string> parts = Components(client_path);
  const bool unc = IsUnc(client_path);
  // The first match decides, not the longest: once a share's prefix fits, a path that leaves it is
  // refused without trying later shares.
  for (size_t index = 0; index < shares_.size(); ++index) {
    const Share& share = shares_[index];
    if (unc != share.client_unc || parts.size() < share.client_folders.size()) continue;
    bool match = true;
    for (size_t i = 0; i < share.client_folders.size() && match; ++i) {
      match = os::AsciiLower(parts[i]) == share.client_folders[i];
    }
    if (!match) continue;
    // Below the share's folder, ".." may climb back only as far as the share itself.
    std::vector<std::string> rest;
    for (size_t i = share.client_folders.size(); i < parts.size(); ++i) {
      if (parts[i] == "..") {
        // With "Z:" shared, "Z:\a\..\b" leaves just "b", while "Z:\a\..\..\b" finds `rest` empty
        // at the second ".." and is refused.
        if (rest.empty()) throw NotShared(client_path, "leaves its share");
        rest.pop_back();
      } else {
        rest.push_back(parts[i]);
      }
    }
    std::string server_path = share.server_directory;
    for (const std::string& part : rest) server_path += "/" + part;
    // Symbolic links: the deepest part of the path that exists must resolve inside the share.
    // A path that names nothing yet (a new table) does not resolve: one look says so.
    std::string existing = server_path;
    std::string resolved = os::PathExists(existing) ? os::CanonicalPath(existing) : "";
    // Drops one trailing component per turn, at most down to the share's directory. If even that
    // does not resolve, `resolved` stays empty and IsInside refuses it.
    while (resolved.empty() && existing.size() > share.server_directory.size()) {
      existing = existing.substr(0, os::FindLastPathCharacter(existing, os::IsPathSeparator));
      resolved = os::CanonicalPath(existing);
    }
    if (!IsInside(resolved, share.server_directory)) {
      throw NotShared(client_path, "leaves its share through a symbolic link");
    }
    if (share_index != nullptr) *share_index = index;
    // The joined path is returned, not the resolved one, so links inside the share remain in it.
    return server_path;
  }
  throw NotShared(client_path, "lies in none of the shares");
}

bool Shares::Holds(const std::string& server_path) const {
  for (const Share& share : shares_) {
    if (IsInside(server_path, share.server_directory)) return true;
  }
  return false;
}

std::string Shares::ToClient(const std::string& server_path, size_t index) const {
  // Pass 0 tries the preferred share, and later passes try all of them in order; an `index` out of
  // range is merely skipped.
  for (size_t pass = 0; pass <= shares_.size(); ++pass) {
    const size_t i = pass == 0 ? index : pass - 1;
    if (i >= shares_.size()) continue;
    const Share& share = shares_[i];
    if (!IsInside(server_path, share.server_directory)) continue;
    std::string client = share.client_text;
    for (const std::string& part : Components(server_path.substr(share.server_directory.size()))) {
      // "Z:" gets a separator before the first part, whereas "/" already has one.
      if (!client.empty() && !os::EndsWithSeparator(client)) client += share.client_separator;
      client += part;
    }
    return client;
  }
  // Session::ClientText relies on the empty string to leave quoted text that is no shared path
  // unchanged.
  return "";
}

}  // namespace qbx::server
