/*
 * Each object owns one loader reference to a DLL, taken by Load or Attach and dropped by the
 * destructor. Both return null on failure and write the error text only if the caller passed a
 * string.
 */
#include "platform/Module.h"

#include <windows.h>

namespace Tavrin::plat {

Module::Module(void* handle) : handle_(handle) {}

Module::~Module() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    if (error != nullptr) *error = "LoadLibrary failed: " + std::to_string(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(handle));
}

std::unique_ptr<Module> Module::Attach(const std::string& file_name, std::string* error) {
  // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the call takes a reference, which the
  // destructor's FreeLibrary drops, as for a loaded one.
  HMODULE handle = nullptr;
  if (GetModuleHandleExA(0, file_name.c_str(), &handle) == FALSE || handle == nullptr) {
    handle = LoadLibraryA(file_name.c_str());
    if (handle == nullptr) {
      if (error != nullptr) *error = "LoadLibrary failed: " + std::to_string(GetLastError());
      return nullptr;
    }
  }
  // Pinning keeps the DLL mapped until the process ends, so the destructor's FreeLibrary cannot
  // unload it. The result is ignored: a failed pin still yields a usable module.
  HMODULE pinned = nullptr;
  (void)GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, file_name.c_str(), &pinned);
  return std::unique_ptr<Module>(new Module(handle));
}

void* Module::Symbol(const char* name) const {
  // Null when the DLL has no export of that name.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string Module::FileName(const std::string& base_name) { return base_name + ".dll"; }

}  // namespace Tavrin::plat
