#pragma once

// Monotonic time. Thread-safe.

#include <cstdint>

namespace Tavrin::plat {

// Milliseconds since an arbitrary fixed point (system start on win32); never goes backwards
// and does not follow changes of the wall clock.
std::uint64_t TickCount64();

}  // namespace Tavrin::plat
