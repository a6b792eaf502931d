#pragma once

// The two forms of a router address and the operations that read them. A tcp:// address names
// an IPv4 address and a port; a sock:// address names a file in which the listening side
// publishes its tcp:// address as the first word.
//
// Users: the channel's connect-retry threads; the address fuzzer. All functions are
// thread-safe (the patterns are built once, then only read).

#include <atomic>
#include <functional>
#include <string>

namespace Tavrin {

struct AddressInfo {
  // 1: tcp:// (V1 the IP text, V2 the port text); 2: sock:// (V1 the file's path); 0: neither.
  int kind = 0;
  std::string V1;
  std::string V2;
};

// Classifies `address` by a whole, case-sensitive match against the tcp:// pattern and then
// the sock:// pattern. Never throws.
AddressInfo ParseAddress(const std::string& address);

// Builds the patterns now instead of at the first ParseAddress. They are destroyed in the
// reverse order of their building, so an object whose constructor calls this outlives them:
// see the module's holder of the plugin, whose destructor stops threads that parse addresses.
void BuildAddressPatterns();

// The first whitespace-delimited word of the file at `path`; empty when there is no such file
// or no word.
std::string ReadFirstWord(const std::string& path);

// Waits between two readings of an address file; returns false to give up (the default sleeps
// and returns true).
using ResolvePause = std::function<bool(int ms)>;

// Reads the file at `path` until its first word is a tcp:// address and returns it (kind 1),
// reading again every 500 ms; kind 0 once `stop_flag` reads true or `pause` gives up. A file
// holding a sock:// address counts as not yet valid. Blocks the calling thread meanwhile.
AddressInfo ResolveSockAddress(const std::string& path, const std::atomic<bool>* stop_flag,
                               const ResolvePause& pause = ResolvePause());

}  // namespace Tavrin
