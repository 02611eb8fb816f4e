// Terminal texts on POSIX: iconv from the code page to UTF-8.
#include <iconv.h>

#include <cerrno>

#include "tools/terminal_text.h"

namespace qbx::tools {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);  // what iconv_open fails with

// The name iconv knows a code page by, or "" for one it has no name for.
std::string IconvName(unsigned code_page) {
  switch (code_page) {
    case 10000:
      return "MACINTOSH";
    case 10006:
      return "MAC-GREEK";
    case 10007:
      return "MAC-CYRILLIC";
    case 10029:
      return "MAC-CENTRALEUROPE";
    case 65001:
      return "UTF-8";
    default:
      return code_page < 10000 ? "CP" + std::to_string(code_page) : "";
  }
}

size_t Utf8Characters(const std::string& text) {
  size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return characters;
}

}  // namespace

struct TerminalText::Converter {
  iconv_t cd = kNoConverter;
  ~Converter() {
    if (cd != kNoConverter) iconv_close(cd);
  }
};

TerminalText::TerminalText(unsigned code_page) {
  const std::string name = code_page != 0 ? IconvName(code_page) : "";
  if (name.empty()) return;
  auto converter = std::make_unique<Converter>();
  converter->cd = iconv_open("UTF-8", name.c_str());
  if (converter->cd != kNoConverter) converter_ = std::move(converter);
}

TerminalText::~TerminalText() = default;

std::string TerminalText::Convert(const std::string& bytes) const {
  if (converter_ == nullptr || bytes.empty()) return bytes;
  iconv(converter_->cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* to = buffer;
    size_t to_left = sizeof buffer;
    const size_t done = iconv(converter_->cd, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte the code page does not define, or a sequence cut short: shown as '?'.
      out += '?';
      ++in;
      --in_left;
    }
  }
  return out;
}

size_t TerminalText::Width(const std::string& text) const {
  return converter_ != nullptr ? Utf8Characters(text) : text.size();
}

}  // namespace qbx::tools
