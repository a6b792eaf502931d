/*
 * Gives milliseconds from a clock that setting the system's time does not move, and splits seconds
 * since 1970 into UTC calendar fields.
 */
#include "platform/Clock.h"

#include <time.h>

namespace Tavrin::plat {

std::uint64_t TickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Part milliseconds are dropped: 5 s and 250999999 ns give 5250.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void UtcCalendar(std::int64_t seconds, std::tm* parts) {
  const time_t value = static_cast<time_t>(seconds);
  if (gmtime_r(&value, parts) == nullptr) *parts = std::tm{};
}

}  // namespace Tavrin::plat
