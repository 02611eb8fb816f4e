// Stop requests through the console control handler. Key files rely on the folder's access
// control list, which the file inherits: Windows has no mode bits to check.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "os/os.h"
#include "os/process.h"

namespace qbx::os {
namespace {

std::atomic<bool> stop_requested{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
  stop_requested.store(true);
  return TRUE;
}

}  // namespace

void WatchStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool StopRequested() { return stop_requested.load(); }

std::string CheckPrivateFile(const std::string& path) {
  return RegularFileExists(path) ? "" : "it does not exist or is not a regular file";
}

std::string WritePrivateFile(const std::string& path, const std::string& content) {
  uint32_t error = 0;
  std::unique_ptr<OutputFile> file = OutputFile::CreateNew(path, &error);
  if (file == nullptr) return ErrorText(error);
  try {
    file->Append(content.data(), content.size());
    file->Close();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace qbx::os
