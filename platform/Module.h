#pragma once

// Loading a shared module at run time (the host tool and the tests load the plugin module as
// the appliance's host does). Load and Symbol are thread-safe; the destructor unloads.
//
// win32: LoadLibraryA / GetProcAddress / FreeLibrary. posix: dlopen(RTLD_NOW) / dlsym / dlclose.
// Every Module holds one reference of the system's on the module, which its destructor drops.

#include <memory>
#include <string>

namespace Tavrin::plat {

class Module {
 public:
  // Null on failure; *error (when given) then holds the system's text.
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error);

  // The module of this file name (no folder) that the process has already loaded, else the one
  // the system's search for that name finds; null when there is none (*error as for Load).
  // The module then stays loaded until the process ends, also after the last reference has
  // gone: for a library that code may call up to the end of its own unload, where dropping the
  // last reference is not allowed. win32: GetModuleHandleExA, else LoadLibraryA, then pinned.
  // posix: dlopen(RTLD_NOLOAD), else dlopen, with RTLD_NODELETE; a search from the calling
  // module, so that its run path applies.
  static std::unique_ptr<Module> Attach(const std::string& file_name, std::string* error);

  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;

  // The file name a module of the given base name has on this platform:
  // "NAME.dll" on win32, "libNAME.so" on posix.
  static std::string FileName(const std::string& base_name);

 private:
  explicit Module(void* handle);
  void* handle_;
};

}  // namespace Tavrin::plat
