#pragma once

// Text conversions. Thread-safe; never throw (but std::bad_alloc).

#include <cstddef>
#include <string>

namespace Tavrin::plat {

// UTF-16 text (`units` code units) to the system's ANSI code page (win32: CP_ACP, flags 0)
// or to UTF-8 (posix, where the narrow encoding is UTF-8). Unconvertible input gives "".
std::string AnsiFromUtf16(const char16_t* text, std::size_t units);

// Replaces the ASCII capitals A to Z by their small letters; every other byte stays. The same
// on every platform, so it lives here.
inline std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// At most `limit` characters of the NUL-terminated `text` (bytes or UTF-16 units), each one
// outside printable ASCII replaced by '?': the form a thread's name takes on every platform.
template <typename Char>
std::string PrintableAsciiPrefix(const Char* text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < limit && text[i] != Char(0); ++i) {
    out.push_back(text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

}  // namespace Tavrin::plat
