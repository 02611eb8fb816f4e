// Reading qbxd's settings file into command-line words.
#include "server/options_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "os/exception.h"

namespace qbx::server {
namespace {

// The carriage return is in the set because the file is read in binary mode, where a CRLF line
// keeps its "\r" after getline.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  // Cannot be npos here, as a non-blank character was found above; for " ab " first is 1 and last
  // 2, giving length 2.
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> ReadOptionsFile(const std::string& path,
                                         const std::set<std::string>& known) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Exception("cannot read the settings file \"" + path + "\": " + std::strerror(errno));
  }
  std::vector<std::string> words;
  std::string line;
  // The count steps in the loop header, so skipped lines are numbered too and errors name the
  // file's real line.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = Trimmed(line);
    // Only a leading '#' makes a comment; one after a value stays part of it.
    if (text.empty() || text[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
      throw Exception(where + "\"" + text + "\" is not of the form NAME = VALUE");
    }
    const std::string name = Trimmed(text.substr(0, equals));
    const std::string value = Trimmed(text.substr(equals + 1));
    if (known.count(name) == 0) {
      std::string names;
      for (const std::string& k : known) names += (names.empty() ? "" : ", ") + k;
      throw Exception(where + "unknown option \"" + name + "\" (known: " + names + ")");
    }
    if (value.empty()) throw Exception(where + "the option \"" + name + "\" has no value");
    words.push_back("--" + name);
    words.push_back(value);
  }
  // getline ends the loop on a read error as well as at the end of the file; without this check, a
  // partly read file would pass as complete.
  if (in.bad()) {
    throw Exception("cannot read the settings file \"" + path + "\": " + std::strerror(errno));
  }
  return words;
}

}  // namespace qbx::server
