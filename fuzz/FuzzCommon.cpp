// Shared by every fuzz target: the log goes nowhere, so that a target measures only itself.

#include <cstddef>
#include <cstdint>

#include "hostlog/Log4.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Log4::Instance()->SetLevel(LogLevel::kOff);
  return 0;
}
