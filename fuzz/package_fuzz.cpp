// Package::Parse of any text, then every getter, the Parameter operations and the framed
// writer. Nothing may throw or crash; the frame must state the byte length of the text it
// carries, and a message that was read whole must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/Package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Tavrin::Package package;
  const bool read = package.Parse(text).ok;
  std::size_t sum = 0;
  sum += package.GetSessionId().size() + package.GetSequence().size();
  sum += package.GetSender().size() + package.GetReceiver().size();
  sum += package.GetMsgType().size() + package.GetReqType().size();
  sum += package.GetResult().size() + package.GetErrCode().size() + package.GetErrMsg().size();
  sum += package.GetNeedResponse() ? 1 : 0;
  Tavrin::Parameter parameter = package.GetParameter();
  sum += parameter.GetString("Action").size();
  Tavrin::Parameter inner = parameter.Get("Parameter");
  inner.Set("Seen", "yes");
  parameter.Set("Parameter", inner);
  package.SetParameter(parameter);
  sum += parameter.ToString().size() + package.Empty();
  const Tavrin::Package clone = package.Clone();

  const std::string written = package.ToString();
  const std::string frame = package.ToFramedString();
  if (frame != "\n" + std::to_string(written.size()) + "\n" + written) __builtin_trap();
  Tavrin::Package again;
  // What a failed read left behind may be nested too deep to be read again; a message read
  // whole must be.
  if (read && (!again.Parse(written).ok || again.ToString() != written)) __builtin_trap();
  if (clone.ToString() != written) __builtin_trap();
  return sum == static_cast<std::size_t>(-1) ? 1 : 0;
}
