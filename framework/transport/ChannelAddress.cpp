#include "framework/transport/ChannelAddress.h"

#include <fstream>
#include <regex>

#include "platform/Process.h"

namespace Tavrin {

namespace {

// Taken as the router's configuration has always written them: the second and third groups
// accept 256, the fourth stops at 254, and the dots of 0.0.0.0 match any character.
const char kTcpPattern[] =
    R"((tcp)://((?:(?:[1-9]|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5])\.(?:\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-6])\.(?:\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-6])\.(?:[1-9]|[1-9]\d|1\d{2}|2[0-4]\d|25[0-4]))|(?:0.0.0.0)):([1-9]\d{0,3}|[1-5]\d{4}|6[0-4]\d{3}|65[0-4]\d{2}|655[0-2]\d|6553[0-5]))";
const char kSockPattern[] = R"((sock)://(.*))";

const std::regex& TcpPattern() {
  static const std::regex pattern(kTcpPattern, std::regex::ECMAScript);
  return pattern;
}

const std::regex& SockPattern() {
  static const std::regex pattern(kSockPattern, std::regex::ECMAScript);
  return pattern;
}

}  // namespace

AddressInfo ParseAddress(const std::string& address) {
  AddressInfo info;
  try {
    std::smatch match;
    if (std::regex_match(address, match, TcpPattern())) {
      info.kind = 1;
      info.V1 = match[2].str();
      info.V2 = match[3].str();
    } else if (std::regex_match(address, match, SockPattern())) {
      info.kind = 2;
      info.V1 = match[2].str();
    }
  } catch (const std::exception&) {
    // A text too long for the matcher's stack is of no known form.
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
