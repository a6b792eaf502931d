/*
 * Converts UTF-16 text to the system's ANSI code page, calling WideCharToMultiByte once for the
 * size and again for the bytes; empty text or a failed sizing gives an empty string.
 */
#include "platform/Text.h"

#include <windows.h>

namespace Tavrin::plat {

std::string AnsiFromUtf16(const char16_t* text, std::size_t units) {
  if (units == 0) return std::string();
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
  int count = static_cast<int>(units);
  int size = WideCharToMultiByte(CP_ACP, 0, wide, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, count, &out[0], size, nullptr, nullptr);
  return out;
}

}  // namespace Tavrin::plat
