// Package::Parse of any text, then every getter, the Parameter operations and the framed
// writer. Nothing may throw or crash; the frame must state the byte length of the text it
// carries, and a message of valid UTF-8 that was read whole must read back to the same text.
// (JsonCpp writes the bytes of invalid UTF-8 as escapes of its own reading of them, which
// need not read back to the same bytes.) What Parse reads is what JsonCpp's reader reads
// (or fails to read), and the text written is JsonCpp's compact writer's, byte for byte. Read
// over an earlier message (the same text, a fixed message, or, in an input with a NUL byte, the
// text before it read first and the text after it over that), the text reads as into a fresh
// Package.

#include <json/reader.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "framework/message/Package.h"

namespace {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated, overlong or
// surrogate sequences, nothing past U+10FFFF.
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Reads `text` over the message `earlier` and checks the outcome against a fresh read.
void CheckReadOver(const std::string& earlier, const std::string& text) {
  Tavrin::Package fresh;
  const Tavrin::ParseResult expected = fresh.Parse(text);
  Tavrin::Package over;
  (void)over.Parse(earlier);
  const Tavrin::ParseResult result = over.Parse(text);
  if (result.ok != expected.ok || result.compact != expected.compact ||
      result.errors != expected.errors) {
    __builtin_trap();
  }
  if (result.ok && !(over.Root() == fresh.Root())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Tavrin::Package package;
  const Tavrin::ParseResult result = package.Parse(text);
  const bool read = result.ok;
  // A text said to be the compact form is what the message writes, byte for byte.
  if (result.compact && (!read || package.ToString() != text)) __builtin_trap();
  {
    static Json::CharReader* const jsoncpp = [] {
      Json::CharReaderBuilder builder;
      builder["collectComments"] = false;
      return builder.newCharReader();
    }();
    Json::Value expected;
    std::string errors;
    bool expected_ok = false;
    try {
      expected_ok = jsoncpp->parse(text.data(), text.data() + text.size(), &expected, &errors);
    } catch (const std::exception& e) {
      errors = e.what();
    }
    if (read != expected_ok) __builtin_trap();
    if (read && !(package.Root() == expected)) __builtin_trap();
    if (!read && result.errors != errors) __builtin_trap();
  }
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
  static const Json::StreamWriterBuilder* const compact = [] {
    auto* builder = new Json::StreamWriterBuilder();
    (*builder)["indentation"] = "";
    return builder;
  }();
  if (written != Json::writeString(*compact, package.Root())) __builtin_trap();
  if (parameter.ToString() != Json::writeString(*compact, parameter.Value())) __builtin_trap();
  const std::string frame = package.ToFramedString();
  if (frame != "\n" + std::to_string(written.size()) + "\n" + written) __builtin_trap();
  Tavrin::Package again;
  // What a failed read left behind may be nested too deep to be read again; a message read
  // whole must be.
  if (read && IsValidUtf8(text) && (!again.Parse(written).ok || again.ToString() != written)) {
    __builtin_trap();
  }
  if (clone.ToString() != written) __builtin_trap();

  CheckReadOver(text, text);
  CheckReadOver(R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"A",)"
                R"("Parameter":{"Func":"F","Param":{"Mode":"scan"}}},"Receiver":"All"})",
                text);
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) CheckReadOver(text.substr(0, nul), text.substr(nul + 1));
  return sum == static_cast<std::size_t>(-1) ? 1 : 0;
}
