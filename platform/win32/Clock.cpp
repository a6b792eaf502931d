#include "platform/Clock.h"

#include <windows.h>

namespace Tavrin::plat {

std::uint64_t TickCount64() { return GetTickCount64(); }

}  // namespace Tavrin::plat
