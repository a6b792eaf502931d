/*
 * Draws random 32-bit values from a Windows CryptoAPI context. Acquire opens that context and
 * builds a provider object only once it has a handle, so Draw uses the handle without checking it.
 * The object owns the handle through Impl, whose destructor releases it. Progress and failures go
 * through Report, to the debugger and to the caller's diagnostic when one is set.
 */
#include "platform/Random.h"

#include <windows.h>
// wincrypt.h builds on the types of windows.h.
#include <wincrypt.h>

#include "platform/win32/Loader.h"

namespace Tavrin::plat {
namespace {

// Writes a progress text to the debugger output and hands it to the caller's diagnostic.
void Report(const RandomProvider::Diagnostic& diagnostic, const std::string& text) {
  std::wstring wide(text.begin(), text.end());  // the texts are ASCII
  OutputDebugStringW(wide.c_str());
  if (diagnostic) diagnostic(text);
}

}  // namespace

struct RandomProvider::Impl {
  HCRYPTPROV handle = 0;
  ~Impl() {
    // At the process's exit the provider's DLL may be gone already.
    if (handle != 0 && !ProcessExiting()) CryptReleaseContext(handle, 0);
  }
};

RandomProvider::RandomProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RandomProvider::~RandomProvider() = default;

std::unique_ptr<RandomProvider> RandomProvider::Acquire(const Diagnostic& diagnostic,
                                                        Context context) {
  static const wchar_t kContainer[] = L"TavrinPackage";
  HCRYPTPROV handle = 0;
  // Random bytes need no stored keys, so the verify-only context names no container and leaves
  // none behind.
  if (context == Context::kVerifyOnly) {
    if (!CryptAcquireContextW(&handle, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
      Report(diagnostic, "A verify-only cryptographic context could not be acquired.\n");
      return nullptr;
    }
    Report(diagnostic, "A verify-only cryptographic context has been acquired.\n");
  } else if (CryptAcquireContextW(&handle, kContainer, nullptr, PROV_RSA_FULL, 0)) {
    Report(diagnostic,
           "A cryptographic context with the TavrinPackage key container has been acquired.\n");
  } else if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET)) {
    // NTE_BAD_KEYSET is how a missing container shows itself, so the same call is repeated with
    // CRYPT_NEWKEYSET to create it. Other errors end in nullptr below.
    if (CryptAcquireContextW(&handle, kContainer, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
      Report(diagnostic, "A new key container has been created.\n");
    } else {
      Report(diagnostic, "Could not create a new key container.\n");
      return nullptr;
    }
  } else {
    Report(diagnostic, "A cryptographic service handle could not be acquired.\n");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = handle;
  return std::unique_ptr<RandomProvider>(new RandomProvider(std::move(impl)));
}

// The bytes land in a local first, so on failure `*value` keeps what it held.
bool RandomProvider::Draw(std::uint32_t* value, const Diagnostic& diagnostic) {
  std::uint32_t drawn = 0;
  if (!CryptGenRandom(impl_->handle, sizeof drawn, reinterpret_cast<BYTE*>(&drawn))) {
    Report(diagnostic, "CryptGenRandom() failed: " + std::to_string(GetLastError()) + "\n");
    return false;
  }
  *value = drawn;
  return true;
}

}  // namespace Tavrin::plat
