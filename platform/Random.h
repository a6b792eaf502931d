#pragma once

// The process's cryptographic random source.
//
// win32: a CryptoAPI provider of type PROV_RSA_FULL, its progress texts written to the debugger
// output: either the key container "TavrinPackage", acquired with the new-key-set retry, or a
// verify-only context without any container (for accounts without a loaded profile and
// restricted tokens, where the container cannot be had). posix: getrandom, either way.
// Acquire and the provider's Draw are thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/SysError.h"

namespace Tavrin::plat {

class RandomProvider {
 public:
  // Receives each progress text of an acquisition or a failed draw (each ends in a line feed).
  // win32 also writes them to the debugger output.
  using Diagnostic = std::function<void(const std::string& text)>;

  enum class Context {
    kNamedContainer,  // the key container "TavrinPackage", created when missing
    kVerifyOnly,      // no key container: random numbers only (CRYPT_VERIFYCONTEXT)
  };

  // Acquires a provider of the given context; null when none can be had. May throw
  // std::bad_alloc only.
  static std::unique_ptr<RandomProvider> Acquire(const Diagnostic& diagnostic,
                                                 Context context = Context::kNamedContainer);

  // Releases the provider, except while the process exits (win32: the provider's own DLL may
  // already have been notified or unloaded by then; the system reclaims the handle).
  ~RandomProvider();
  RandomProvider(const RandomProvider&) = delete;
  RandomProvider& operator=(const RandomProvider&) = delete;

  // Fills *value with four random bytes. On failure *value is unchanged and the diagnostic
  // receives "CryptGenRandom() failed: <number>\n" (the same text on both backends).
  bool Draw(std::uint32_t* value, const Diagnostic& diagnostic);

 private:
  struct Impl;
  explicit RandomProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace Tavrin::plat
