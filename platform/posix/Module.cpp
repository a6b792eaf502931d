/*
 * Loads shared libraries and looks up their symbols. Load and Attach each return a Module that
 * owns one dlopen reference, given back by its destructor.
 */
#include "platform/Module.h"

#include <dlfcn.h>

namespace Tavrin::plat {

Module::Module(void* handle) : handle_(handle) {}

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      // dlerror clears its message when read, so the one result is kept for both uses.
      const char* text = dlerror();
      *error = text != nullptr ? text : "dlopen failed";
    }
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(handle));
}

std::unique_ptr<Module> Module::Attach(const std::string& file_name, std::string* error) {
  // RTLD_NOLOAD succeeds only for a library already in the process; otherwise the next call loads
  // it. RTLD_NODELETE keeps it mapped even after the destructor's dlclose.
  void* handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);
  if (handle == nullptr) handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* text = dlerror();
      *error = text != nullptr ? text : "dlopen failed";
    }
    return nullptr;
  }
  return std::unique_ptr<Module>(new Module(handle));
}

void* Module::Symbol(const char* name) const { return dlsym(handle_, name); }

std::string Module::FileName(const std::string& base_name) { return "lib" + base_name + ".so"; }

}  // namespace Tavrin::plat
