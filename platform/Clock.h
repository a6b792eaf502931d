#pragma once

// Monotonic time, and the calendar of the wall clock. Thread-safe.

#include <cstdint>
#include <ctime>

namespace Tavrin::plat {

// Milliseconds since an arbitrary fixed point (system start on win32); never goes backwards
// and does not follow changes of the wall clock.
std::uint64_t TickCount64();

// The UTC calendar date and time of `seconds` since 1970-01-01T00:00:00Z, as the C library
// gives it (year, month, day, hours, minutes, seconds; the rest as it fills them in).
void UtcCalendar(std::int64_t seconds, std::tm* parts);

}  // namespace Tavrin::plat
