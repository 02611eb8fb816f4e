// Stop and interrupt requests through console control handlers. Key files rely on the folder's
// access control list, which the file inherits: Windows has no mode bits to check.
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

std::atomic<bool> interrupt_requested{false};
std::atomic<bool> interrupts_watched{false};

BOOL WINAPI OnConsoleEvent(DWORD) {
  stop_requested.store(true);
  return TRUE;
}

// Closing the console or logging off still ends the process.
BOOL WINAPI OnInterruptEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  interrupt_requested.store(true);
  return TRUE;
}

}  // namespace

void WatchStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool StopRequested() { return stop_requested.load(); }

void WatchInterruptRequests() {
  if (!interrupts_watched.exchange(true)) SetConsoleCtrlHandler(OnInterruptEvent, TRUE);
}

bool TakeInterruptRequest() { return interrupt_requested.exchange(false); }

Status CheckPrivateFile(const std::string& path) {
  return RegularFileExists(path)
             ? Status::OK()
             : Status::Error(kErrorFileNotFound, "it does not exist or is not a regular file");
}

Status WritePrivateFile(const std::string& path, const std::string& content) {
  std::unique_ptr<OutputFile> file;
  Status status = OutputFile::CreateNew(Env::Default(), path, &file);
  if (!status.ok()) return Status::Error(status.code(), ErrorText(status.code()));
  status = file->Append(content.data(), content.size());
  if (status.ok()) status = file->Close();
  return status;
}

}  // namespace qbx::os
