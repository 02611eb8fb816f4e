// Helpers shared by the unit tests.
#include "tests/unit/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qbx::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qbx-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

MessageLog::MessageLog() : path_(dir_ / "messages.log") {
  setenv("QUILBREX_MESSAGE_LOG", path_.c_str(), 1);
}

MessageLog::~MessageLog() { unsetenv("QUILBREX_MESSAGE_LOG"); }

std::string MessageLog::Take() {
  std::string text = ReadFile(path_);
  std::remove(path_.c_str());
  return text == "<missing>" ? "" : text;
}

}  // namespace qbx::test
