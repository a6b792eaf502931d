/*
 * Supplies a millisecond tick count and UTC calendar fields, which are all zeroed when the
 * conversion fails.
 */
#include "platform/Clock.h"

#include <windows.h>

namespace Tavrin::plat {

std::uint64_t TickCount64() { return GetTickCount64(); }

void UtcCalendar(std::int64_t seconds, std::tm* parts) {
  const __time64_t value = static_cast<__time64_t>(seconds);
  if (_gmtime64_s(parts, &value) != 0) *parts = std::tm{};
}

}  // namespace Tavrin::plat
