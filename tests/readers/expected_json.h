// JSON forms of the values an independent reader must find in a table, as check_readers.py reads
// them: strings of Windows-1252 texts, texts of other code pages as their bytes, exact decimals,
// dates and the hex of binary memos.
#ifndef QBX_TESTS_READERS_EXPECTED_JSON_H_
#define QBX_TESTS_READERS_EXPECTED_JSON_H_

#include <cstdio>
#include <stdexcept>
#include <string>

namespace qbx::test {

// Unicode of the bytes 0x80-0x9F in Windows-1252; 0 where the code page has no character.
inline constexpr unsigned kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// A JSON string of a Windows-1252 text.
inline std::string Str(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    unsigned code = c;
    if (c >= 0x80 && c < 0xA0) {
      code = kCp1252High[c - 0x80];
      if (code == 0) throw std::runtime_error("byte with no Windows-1252 character in a text");
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (code < 0x20 || code >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
inline std::string Num(const std::string& digits) { return "{\"num\": \"" + digits + "\"}"; }
inline std::string Date(const std::string& iso) { return "{\"date\": \"" + iso + "\"}"; }
inline std::string Hex(const std::string& bytes) {
  std::string out = "{\"hex\": \"";
  for (unsigned char c : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out + "\"}";
}
// A text as its bytes in the table's code page, for tables written under another than 1252.
inline std::string Ansi(const std::string& bytes) {
  const std::string hex = Hex(bytes);  // {"hex": "..."}
  return "{\"ansi\"" + hex.substr(hex.find(':'));
}
}  // namespace qbx::test

#endif  // QBX_TESTS_READERS_EXPECTED_JSON_H_
