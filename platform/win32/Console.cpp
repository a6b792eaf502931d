#include "platform/Console.h"

#include <windows.h>

namespace Tavrin::plat {

bool OutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool OutputClosed() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE || GetFileType(output) != FILE_TYPE_PIPE)
    return false;
  // Peeking works on either end of a pipe and fails with a broken pipe once the other end is
  // closed.
  if (PeekNamedPipe(output, nullptr, 0, nullptr, nullptr, nullptr)) return false;
  return GetLastError() == ERROR_BROKEN_PIPE;
}

void IgnoreBrokenPipe() {}

}  // namespace Tavrin::plat
