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

}  // namespace Tavrin::plat
