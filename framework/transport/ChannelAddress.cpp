#include "framework/transport/ChannelAddress.h"

#include <fstream>
#include <regex>

#include "platform/Process.h"

namespace Tavrin {

namespace {

// The two forms exactly as the bus has always written them. Taken literally, the second and
// third groups of an IPv4 address accept 256, the fourth stops at 254, and the dots of the
// 0.0.0.0 alternative match any character.
const char kTcpPattern[] =
    R"((tcp)://((?:(?:[1-9]|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5])\.(?:\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-6])\.(?:\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-6])\.(?:[1-9]|[1-9]\d|1\d{2}|2[0-4]\d|25[0-4]))|(?:0.0.0.0)):([1-9]\d{0,3}|[1-5]\d{4}|6[0-4]\d{3}|65[0-4]\d{2}|655[0-2]\d|6553[0-5]))";
const char kSockPattern[] = R"((sock)://(.*))";

// No text longer than "tcp://255.256.256.254:65535" can match the tcp:// form.
constexpr std::size_t kLongestTcpAddress = 27;
// The standard matcher recurses once per character; past this length the sock:// form is
// checked by hand with the same meaning (any characters but line terminators), so a long
// address cannot exhaust the stack.
constexpr std::size_t kLongestMatchedText = 200;

const std::regex& TcpPattern() {
  static const std::regex pattern(kTcpPattern, std::regex::ECMAScript);
  return pattern;
}

const std::regex& SockPattern() {
  static const std::regex pattern(kSockPattern, std::regex::ECMAScript);
  return pattern;
}

}  // namespace

void BuildAddressPatterns() {
  (void)TcpPattern();
  (void)SockPattern();
}

namespace {

bool IsSockForm(const std::string& address, std::smatch* match, std::string* path) {
  if (address.size() <= kLongestMatchedText) {
    if (!std::regex_match(address, *match, SockPattern())) return false;
    *path = (*match)[2].str();
    return true;
  }
  const std::string prefix = "sock://";
  if (address.compare(0, prefix.size(), prefix) != 0) return false;
  if (address.find_first_of("\r\n", prefix.size()) != std::string::npos) return false;
  *path = address.substr(prefix.size());
  return true;
}

}  // namespace

AddressInfo ParseAddress(const std::string& address) {
  AddressInfo info;
  try {
    std::smatch match;
    if (address.size() <= kLongestTcpAddress && std::regex_match(address, match, TcpPattern())) {
      info.kind = 1;
      info.V1 = match[2].str();
      info.V2 = match[3].str();
    } else if (IsSockForm(address, &match, &info.V1)) {
      info.kind = 2;
    }
  } catch (const std::exception&) {
    // The matcher reports a text it cannot handle (complexity, stack) by throwing: such a text
    // is of no known form.
    info = AddressInfo();
  }
  return info;
}

std::string ReadFirstWord(const std::string& path) {
  if (!plat::PathExists(path)) return std::string();
  std::ifstream file(path);
  std::string word;
  file >> word;
  return word;
}

AddressInfo ResolveSockAddress(const std::string& path, const std::atomic<bool>* stop_flag,
                               const ResolvePause& pause) {
  constexpr int kPollMs = 500;
  while (!stop_flag->load()) {
    std::string text = ReadFirstWord(path);
    if (!text.empty()) {
      AddressInfo info = ParseAddress(text);
      if (info.kind == 1) return info;
    }
    if (pause) {
      if (!pause(kPollMs)) break;
    } else {
      plat::SleepMs(kPollMs);
    }
  }
  return AddressInfo();
}

}  // namespace Tavrin
