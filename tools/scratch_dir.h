// A private folder for files a command makes only to read them back (the shell's query results):
// made under the system's temporary folder with a name no one can guess, readable by this user
// only, and removed with everything in it when the object goes away.
#ifndef QBX_TOOLS_SCRATCH_DIR_H_
#define QBX_TOOLS_SCRATCH_DIR_H_

#include <string>

namespace qbx::tools {

class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder's path; made on first use. Throws qbx::Exception when it cannot be made.
  const std::string& path();

 private:
  std::string path_;
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_SCRATCH_DIR_H_
