// Terminal texts on Windows: from the code page to UTF-16, then to the console's output code page,
// or to the ANSI code page when standard output is no console (a file or a pipe, which Windows
// programs read as ANSI).
#include <windows.h>

#include <vector>

#include "tools/terminal_text.h"

namespace qbx::tools {

struct TerminalText::Converter {
  UINT from = 0;
  UINT to = 0;
};

TerminalText::TerminalText(unsigned code_page) {
  if (code_page == 0 || !IsValidCodePage(code_page)) return;
  DWORD mode = 0;
  const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  UINT to = console ? GetConsoleOutputCP() : 0;
  if (to == 0) to = GetACP();
  if (to == code_page) return;
  converter_ = std::make_unique<Converter>();
  converter_->from = code_page;
  converter_->to = to;
}

TerminalText::~TerminalText() = default;

std::string TerminalText::Convert(const std::string& bytes) const {
  if (converter_ == nullptr || bytes.empty()) return bytes;
  const int size = static_cast<int>(bytes.size());
  const int wide_size = MultiByteToWideChar(converter_->from, 0, bytes.data(), size, nullptr, 0);
  if (wide_size <= 0) return bytes;
  std::vector<wchar_t> wide(static_cast<size_t>(wide_size));
  MultiByteToWideChar(converter_->from, 0, bytes.data(), size, wide.data(), wide_size);
  const int out_size =
      WideCharToMultiByte(converter_->to, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (out_size <= 0) return bytes;
  std::string out(static_cast<size_t>(out_size), '\0');
  WideCharToMultiByte(converter_->to, 0, wide.data(), wide_size, &out[0], out_size, nullptr,
                      nullptr);
  return out;
}

size_t TerminalText::Width(const std::string& text) const {
  if (converter_ == nullptr || converter_->to != CP_UTF8) return text.size();
  size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  return characters;
}

}  // namespace qbx::tools
