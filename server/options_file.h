// qbxd's settings file: the command line's options, one a line, so that an operator (and the
// systemd unit) keeps them in /etc/qbxd rather than in a command line.
//
//   # comments and blank lines are skipped
//   listen = 127.0.0.1:6470
//   key-file = /etc/qbxd/key
//   share = Z:\data=/srv/data
//
// Each line is NAME = VALUE, NAME being an option's name without its "--"; the value is the rest
// of the line after the first '=', blanks around it removed, taken as it stands (no quotes, no
// escapes: backslashes are a Windows path's own). An option given several times counts as often
// as on the command line (each share adds one).
#ifndef QBX_SERVER_OPTIONS_FILE_H_
#define QBX_SERVER_OPTIONS_FILE_H_

#include <set>
#include <string>
#include <vector>

namespace qbx::server {

// The options of `path` as command-line words: "--NAME", "VALUE", ... in the file's order. Only
// the names in `known` are taken. Throws qbx::Exception naming the file, and the line, when the
// file cannot be read, or a line is not NAME = VALUE or names an unknown option.
std::vector<std::string> ReadOptionsFile(const std::string& path,
                                         const std::set<std::string>& known);

}  // namespace qbx::server

#endif  // QBX_SERVER_OPTIONS_FILE_H_
