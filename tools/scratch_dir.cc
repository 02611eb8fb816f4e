// The private scratch folder, through std::filesystem (the same on both platforms).
#include "tools/scratch_dir.h"

#include <filesystem>
#include <random>

#include "os/exception.h"
#include "os/os.h"

namespace qbx::tools {
namespace {

// Makes a temporary folder on the first successful call of path() and removes it with its contents
// in the destructor. path_ is set only once the folder exists with owner-only permissions, so an
// empty path_ means there is nothing to remove.
constexpr int kAttempts = 20;

}  // namespace

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // With an error_code a failed removal is reported there instead of thrown, since an exception
  // leaving a destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

const std::string& ScratchDir::path() {
  if (!path_.empty()) return path_;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) throw Exception("no temporary folder for scratch files: " + error.message());
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path candidate = base / ("qbx-" + std::to_string(os::ProcessId()) + "-" +
                                       std::to_string(random()) + std::to_string(random()));
    // create_directory fails on anything already there, so the folder is ours alone.
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      if (error) {
        // path_ is still empty here, so the destructor would leave this folder behind.
        fs::remove(candidate, error);
        throw Exception("cannot make the scratch folder \"" + candidate.string() + "\" private");
      }
      path_ = candidate.string();
      return path_;
    }
  }
  throw Exception("cannot make a scratch folder in \"" + base.string() + "\": " + error.message());
}

}  // namespace qbx::tools
