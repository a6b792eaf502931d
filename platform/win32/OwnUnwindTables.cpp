// The unwind tables of a DLL that links libgcc statically, known to the unwinder its own throws
// use, whatever else the process has loaded. Linked into each of our DLLs (not into programs):
// it runs when the DLL loads and has no interface.
//
// The tool chain unwinds with DWARF-2 tables in the image's .eh_frame section. The start-up
// code that it links into a DLL registers that section with the unwinder of the shared libgcc
// (libgcc_s_dw2-1.dll) when the process has already loaded that DLL, and with the static one
// otherwise. A DLL that links libgcc statically throws through the static copy, which in the
// first case has never heard of the DLL's frames: the first throw finds no handler and ends the
// process. So when, after the start-up code, the static unwinder still does not know a
// function of this image, the image's .eh_frame is registered with it as well, and deregistered
// at unload. The shared unwinder keeps its registration; the start-up code removes it.

#include <windows.h>

#include <cstdlib>
#include <cstring>

// The static libgcc's registry of unwind tables (unwind-dw2-fde.h): `object` is the
// registry's record of one table, owned by the caller while registered.
extern "C" void __register_frame_info(const void* begin, void* object);
extern "C" void* __deregister_frame_info(const void* begin);
extern "C" const void* _Unwind_Find_FDE(void* pc, void* bases);
// The image this code is linked into (the linker's symbol for its load address).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Room for the registry's record (six or seven pointers in every libgcc so far).
alignas(16) void* g_record[16];
const void* g_registered = nullptr;

// The image's .eh_frame: loaded, read-only, kept. In a linked image a section name longer than
// eight characters is stored as "/N", an offset into a string table that stripping removes;
// the debug sections, the only other long names, are discardable. A linker told to drop long
// names leaves the first eight characters.
const void* EhFrameSection() {
  const auto* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
  for (unsigned i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
    if ((section->Characteristics & (IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_MEM_WRITE)) != 0) {
      continue;
    }
    const char* name = reinterpret_cast<const char*>(section->Name);
    if (name[0] == '/' || std::memcmp(name, ".eh_fram", 8) == 0) {
      return base + section->VirtualAddress;
    }
  }
  return nullptr;
}

void DeregisterOwnTables() {
  if (g_registered != nullptr) __deregister_frame_info(g_registered);
  g_registered = nullptr;
}

// After the start-up code's registration (a constructor of the lowest priority number, so it
// runs first), before every ordinary static object: those may throw while they are built. The
// deregistration is queued from here, so it runs after every static object built later has
// been destroyed.
__attribute__((constructor(101))) void RegisterOwnTables() {
  void* bases[3];
  if (_Unwind_Find_FDE(reinterpret_cast<void*>(&RegisterOwnTables), bases) != nullptr) return;
  const void* begin = EhFrameSection();
  if (begin == nullptr) return;
  __register_frame_info(begin, g_record);
  g_registered = begin;
  std::atexit(DeregisterOwnTables);
}

}  // namespace
