/*
 * Draws random 32-bit numbers from the kernel's generator. Acquire opens nothing and cannot report
 * failure; it only sends the message that matches the context and hands back a provider with an
 * empty Impl. Each Draw is then a getrandom call of its own.
 */
#include "platform/Random.h"

#include <errno.h>
#include <sys/random.h>

namespace Tavrin::plat {

struct RandomProvider::Impl {};

RandomProvider::RandomProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RandomProvider::~RandomProvider() = default;

std::unique_ptr<RandomProvider> RandomProvider::Acquire(const Diagnostic& diagnostic,
                                                        Context context) {
  // The kernel's generator needs no context; report the acquisition as the win32 backend does.
  if (diagnostic) {
    diagnostic(context == Context::kNamedContainer
                   ? "A cryptographic context with the TavrinPackage key container has been "
                     "acquired.\n"
                   : "A verify-only cryptographic context has been acquired.\n");
  }
  return std::unique_ptr<RandomProvider>(new RandomProvider(std::make_unique<Impl>()));
}

bool RandomProvider::Draw(std::uint32_t* value, const Diagnostic& diagnostic) {
  std::uint32_t drawn = 0;
  ssize_t got;
  do {
    // With no flags this blocks until the kernel's generator has been seeded; a signal during that
    // wait gives EINTR and another try.
    got = getrandom(&drawn, sizeof drawn, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof drawn)) {
    if (diagnostic) diagnostic("CryptGenRandom() failed: " + std::to_string(errno) + "\n");
    // *value is written only after all four bytes arrived.
    return false;
  }
  *value = drawn;
  return true;
}

}  // namespace Tavrin::plat
