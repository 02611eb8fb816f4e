// The commands that call the exports one by one and print each call with its result, and on
// failure the library's text: open, exec, copy and select.
#include <cstdio>
#include <string>

#include "library/quilbrexAds.h"
#include "os/os.h"
#include "tools/commands.h"
#include "tools/exports_session.h"
#include "tools/progress.h"
#include "xbase/dbf_reader.h"

namespace qbx::tools {
namespace {

void PrintError(const std::string& error) { std::printf("  error: %s\n", Readable(error).c_str()); }

// The records in the table a select wrote, for the progress line; 0 when it cannot be read.
uint64_t RecordsIn(const std::string& dbf_path) {
  try {
    return xbase::DbfReader(dbf_path).record_count();
  } catch (const std::exception&) {
    return 0;
  }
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
      std::printf("ExecDB(line %zu of \"%s\") -> %d\n", line, path.c_str(), result);
      if (result == -1) PrintError(getLastErrorDB());
      return false;
    }
  }
  std::printf("ExecDB x %zu (the lines of \"%s\") -> 1\n", calls, path.c_str());
  return true;
}

}  // namespace

int RunOpen(const std::string& data_dir, bool remote_only) {
  ExportsSession session(data_dir, remote_only, true);
  if (session.ok()) std::printf("getLastErrorDB() -> \"%s\"\n", Readable(getLastErrorDB()).c_str());
  return session.ok() ? kExitDone : kExitFailed;
}

int RunExec(const std::string& data_dir, const std::vector<std::string>& statements,
            bool remote_only) {
  ExportsSession session(data_dir, remote_only, true);
  bool ok = session.ok();
  for (size_t i = 0; ok && i < statements.size(); ++i) {
    if (statements[i].size() > 1 && statements[i][0] == '@') {
      ok = ExecLines(statements[i].substr(1));
      continue;
    }
    std::string error;
    ok = session.Exec(statements[i], &error);
    if (!ok) PrintError(error);
  }
  return ok ? kExitDone : kExitFailed;
}

int RunCopy(const std::string& data_dir, const std::string& table, const std::string& dest_dir,
            const std::string& file_name, bool remote_only) {
  ExportsSession session(data_dir, remote_only, true);
  if (!session.ok()) return kExitFailed;
  std::string error;
  if (session.Copy(table, dest_dir, file_name, &error)) return kExitDone;
  PrintError(error);
  return kExitFailed;
}

int RunSelect(const std::string& data_dir, const std::string& dest_dir,
              const std::string& file_name, const std::string& sql, bool remote_only) {
  ExportsSession session(data_dir, remote_only, true);
  if (!session.ok()) return kExitFailed;
  std::string buffer = file_name;
  std::string error;
  int result;
  {
    Progress progress("select", 0);
    result = session.Select(sql, dest_dir, &buffer, &error);
    if (result == 1) progress.Finish(RecordsIn(os::JoinPath(dest_dir, file_name)));
  }
  if (result != 1) {
    PrintError(error);
    return kExitFailed;
  }
  std::printf("  file name buffer now \"%s\"\n", buffer.c_str());
  return kExitDone;
}

}  // namespace qbx::tools
