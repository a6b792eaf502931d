#include "platform/Process.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/Text.h"
#include "platform/win32/WinError.h"

namespace Tavrin::plat {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Thread descriptions exist from Windows 10 on; older systems have neither call.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function Kernel32(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// Looked up while the module loads, on the loading thread: a lookup takes the loader lock, and
// a thread of the module that made it on first use while the host unloads the module (the
// unload holds that lock and waits for the module's threads) would never return.
const SetDescription g_set_description = Kernel32<SetDescription>("SetThreadDescription");
const GetDescription g_get_description = Kernel32<GetDescription>("GetThreadDescription");

}  // namespace

std::string ExecutablePath() {
  char buffer[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  return std::string(buffer, n);
}

unsigned LogicalProcessorCount() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void NameThisThread(const char* name) {
  const SetDescription set = g_set_description;
  if (set == nullptr) return;
  const std::string cut = PrintableAsciiPrefix(name, kThreadNameLimit);
  set(GetCurrentThread(), std::wstring(cut.begin(), cut.end()).c_str());
}

std::string ThisThreadName() {
  const GetDescription get = g_get_description;
  PWSTR text = nullptr;
  if (get == nullptr || FAILED(get(GetCurrentThread(), &text)) || text == nullptr) {
    return std::string();
  }
  std::string name = PrintableAsciiPrefix(text, std::wcslen(text));
  LocalFree(text);
  return name;
}

std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return std::string();
  if (slash == 0 || path[slash - 1] == ':') return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  std::string tail = b;
  for (char& c : tail) {
    if (c == '/') c = '\\';
  }
  if (a.empty()) return tail;
  if (tail.empty()) return a;
  char last = a.back();
  if (last == ':' || IsSeparator(last) || IsSeparator(tail.front())) return a + tail;
  return a + "\\" + tail;
}

std::string LastPathPart(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool PathExists(const std::string& path) {
  return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

SysError CanonicalPath(const std::string& path, std::string* canonical) {
  canonical->clear();
  // The ANSI calls throughout: the text never passes through another encoding.
  char full[MAX_PATH] = {};
  const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
  if (length == 0) return WindowsError(GetLastError());
  if (length >= MAX_PATH) return WindowsError(ERROR_FILENAME_EXCED_RANGE);
  if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) return WindowsError(GetLastError());
  canonical->assign(full, length);
  return SysError::Ok();
}

namespace {

// Runs one of the ANSI path converters, which return the length needed when the buffer is too
// small; `path` unchanged when the conversion fails.
template <typename Convert>
std::string ConvertedPath(const std::string& path, Convert convert) {
  std::string out(MAX_PATH, '\0');
  DWORD length = convert(path.c_str(), &out[0], static_cast<DWORD>(out.size()));
  if (length >= out.size()) {
    out.assign(length, '\0');
    length = convert(path.c_str(), &out[0], static_cast<DWORD>(out.size()));
  }
  if (length == 0 || length >= out.size()) return path;
  out.resize(length);
  return out;
}

}  // namespace

std::string LongPathName(const std::string& path) {
  return ConvertedPath(
      path, [](const char* in, char* out, DWORD size) { return GetLongPathNameA(in, out, size); });
}

std::string ShortPathName(const std::string& path) {
  return ConvertedPath(
      path, [](const char* in, char* out, DWORD size) { return GetShortPathNameA(in, out, size); });
}

SysError MakeFolder(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) ? SysError::Ok() : WindowsError(GetLastError());
}

void SleepMs(std::uint32_t ms) { Sleep(ms); }

}  // namespace Tavrin::plat

namespace Tavrin::plat {

void SetEnv(const char* name, const char* value) {
  // The C runtime's copy is what getenv reads; keep the process block in step with it.
  _putenv_s(name, value != nullptr ? value : "");
  SetEnvironmentVariableA(name, value);
}

}  // namespace Tavrin::plat
