// qbx: the command-line host. It drives the library through its exports exactly as a host program
// does, printing each call's result code and, on failure, the error text; and it shows DBF files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library/quilbrexAds.h"
#include "os/exception.h"
#include "xbase/dbf_reader.h"

namespace {

constexpr char kUsage[] =
    "usage: qbx [--remote-only] COMMAND ...\n"
    "  qbx open DATA_DIR                          open and close a data directory\n"
    "  qbx exec DATA_DIR SQL [SQL...]             execute statements (ExecDB)\n"
    "                                             (@FILE: one ExecDB per line of FILE)\n"
    "  qbx copy DATA_DIR TABLE DEST_DIR FILE      copy a table's structure (CopyDB)\n"
    "  qbx select DATA_DIR DEST_DIR FILE SQL      export a query's result as DEST_DIR/FILE "
    "(SelectDB)\n"
    "  qbx show FILE.DBF                          print a DBF table and its memos\n"
    "By default every server type is on (SetAllServerTypes(1)); --remote-only keeps remote only.\n";

// The text with each lone carriage return shown as a line break, indented under the result.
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

void Report(const std::string& call, int result) {
  std::printf("%s -> %d\n", call.c_str(), result);
}

// Prints the result and, when it failed with a stored text, the text. True on success.
bool ReportWithError(const std::string& call, int result, int success) {
  Report(call, result);
  if (result == success) return true;
  if (result == -1 || result == -98)
    std::printf("  error: %s\n", Readable(getLastErrorDB()).c_str());
  return false;
}

// One ExecDB per non-empty line of the file (a trailing carriage return is dropped), as a host's
// loop would call it; prints one line for all of them, or the first failure and its line number.
bool ExecLines(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::printf("cannot read \"%s\"\n", path.c_str());
    return false;
  }
  std::string text;
  char chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  std::fclose(file);
  size_t calls = 0, line = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string statement = text.substr(start, end - start);
    start = end + 1;
    ++line;
    if (!statement.empty() && statement.back() == '\r') statement.pop_back();
    if (statement.empty()) continue;
    ++calls;
    const int result = ExecDB(0, statement.c_str());
    if (result != 1) {
      return ReportWithError("ExecDB(line " + std::to_string(line) + " of \"" + path + "\")",
                             result, 1);
    }
  }
  Report("ExecDB x " + std::to_string(calls) + " (the lines of \"" + path + "\")", 1);
  return true;
}

struct Session {
  bool ok = false;
  Session(const std::string& data_dir, bool remote_only) {
    Report("InitDll(0)", InitDll(0));
    if (!remote_only) Report("SetAllServerTypes(1)", SetAllServerTypes(1));
    const int result = InitDB(data_dir.c_str(), 0);
    Report("InitDB(\"" + data_dir + "\")", result);
    ok = result == 103;
  }
  ~Session() { Report("CloseDB()", CloseDB()); }
};

int Show(const std::string& path) {
  try {
    std::fputs(qbx::xbase::FormatDbfAsText(path).c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qbx show: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool remote_only = false;
  if (!args.empty() && args[0] == "--remote-only") {
    remote_only = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  const size_t n = args.size() - 1;
  if (command == "show" && n == 1) return Show(args[1]);

  bool ok = false;
  if (command == "open" && n == 1) {
    Session session(args[1], remote_only);
    ok = session.ok;
    if (ok) std::printf("getLastErrorDB() -> \"%s\"\n", Readable(getLastErrorDB()).c_str());
  } else if (command == "exec" && n >= 2) {
    Session session(args[1], remote_only);
    ok = session.ok;
    for (size_t i = 2; ok && i < args.size(); ++i) {
      if (args[i].size() > 1 && args[i][0] == '@') {
        ok = ExecLines(args[i].substr(1));
      } else {
        ok = ReportWithError("ExecDB(\"" + args[i] + "\")", ExecDB(0, args[i].c_str()), 1);
      }
    }
  } else if (command == "copy" && n == 4) {
    Session session(args[1], remote_only);
    ok = session.ok &&
         ReportWithError("CopyDB(\"" + args[2] + "\", \"" + args[3] + "\", \"" + args[4] + "\")",
                         CopyDB(0, args[2].c_str(), args[3].c_str(), args[4].c_str()), 1);
  } else if (command == "select" && n == 4) {
    Session session(args[1], remote_only);
    if (session.ok) {
      std::vector<char> file_name(args[3].begin(), args[3].end());
      file_name.push_back('\0');
      const int result = SelectDB(0, args[4].c_str(), args[2].c_str(), file_name.data());
      ok = ReportWithError(
          "SelectDB(\"" + args[4] + "\", \"" + args[2] + "\", \"" + args[3] + "\")", result, 1);
      if (ok) std::printf("  file name buffer now \"%s\"\n", file_name.data());
    }
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return ok ? 0 : 1;
}
