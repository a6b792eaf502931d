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
  // The writing end cannot be peeked at (it lacks read access), but a write of no bytes fails
  // once the reading end is closed, and otherwise writes nothing.
  DWORD written = 0;
  if (WriteFile(output, "", 0, &written, nullptr)) return false;
  const DWORD error = GetLastError();
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
}

void IgnoreBrokenPipe() {}

}  // namespace Tavrin::plat
