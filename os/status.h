// The one way a function of the ground fails: it returns a Status, ok or the Windows error code of
// the failure with a text that names what failed and where. Nothing in os/ throws; the layers above
// turn a failed Status into their own exceptions, with its message.
#ifndef QBX_OS_STATUS_H_
#define QBX_OS_STATUS_H_

#include <cstdint>
#include <string>
#include <utility>

namespace qbx::os {

// Windows error codes, used on every platform so that hosts and tests see the same numbers.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorWriteProtect = 19;  // a read-only file system
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorBusy = 170;  // the resource is in use
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorFileTooLarge = 223;  // past the file size the system allows
// Socket failures carry the Winsock codes.
constexpr uint32_t kErrorConnectionReset = 10054;
constexpr uint32_t kErrorTimedOut = 10060;
constexpr uint32_t kErrorConnectionRefused = 10061;
constexpr uint32_t kErrorHostNotFound = 11001;

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  static Status OK() { return Status(); }
  // A failure. REQUIRES: code != kErrorSuccess.
  static Status Error(uint32_t code, std::string message) {
    return Status(code, std::move(message));
  }

  bool ok() const { return code_ == kErrorSuccess; }
  // kErrorSuccess when ok.
  uint32_t code() const { return code_; }
  // What failed and where ("cannot write file "R.DBF": ..."); "" when ok.
  const std::string& message() const { return message_; }
  // For failures a caller means to let pass (a clean-up that is tried, not required).
  void IgnoreError() const {}

 private:
  Status(uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  uint32_t code_ = kErrorSuccess;
  std::string message_;
};

// The text of a Windows error code, for messages ("The file exists.").
std::string ErrorText(uint32_t code);

// The failure of `what` ("write file", "create folder") on `path`: "cannot <what> "<path>":
// <ErrorText(code)> (error <code>)".
Status FileError(const char* what, const std::string& path, uint32_t code);

}  // namespace qbx::os

#endif  // QBX_OS_STATUS_H_
