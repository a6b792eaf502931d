// Router address forms on arbitrary text: classifying never fails, and a tcp:// result read back
// from its parts classifies the same way.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/transport/ChannelAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Tavrin::AddressInfo info = Tavrin::ParseAddress(text);
  if (info.kind < 0 || info.kind > 2) __builtin_trap();
  if (info.kind == 0 && (!info.V1.empty() || !info.V2.empty())) __builtin_trap();
  if (info.kind == 1) {
    // A whole match: the text is exactly the form rebuilt from its parts.
    if (text != "tcp://" + info.V1 + ":" + info.V2) __builtin_trap();
    Tavrin::AddressInfo again = Tavrin::ParseAddress("tcp://" + info.V1 + ":" + info.V2);
    if (again.kind != 1 || again.V1 != info.V1 || again.V2 != info.V2) __builtin_trap();
  }
  if (info.kind == 2 && text != "sock://" + info.V1) __builtin_trap();
  return 0;
}
