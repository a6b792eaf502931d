#pragma once

// Facts about the running process and the machine, and file-system paths in the platform's own
// syntax. All functions are thread-safe and never throw (but std::bad_alloc).

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SysError.h"

namespace Tavrin::plat {

// Full path of the process's executable file (not of a module it loaded), in the ANSI code
// page on win32 (read into a zero-filled buffer of 260 characters) and as the kernel reports
// it on posix (/proc/self/exe). Empty on failure.
std::string ExecutablePath();

// Number of logical processors; at least 1.
unsigned LogicalProcessorCount();

// The calling thread's system id.
std::uint32_t CurrentThreadId();

// Names the calling thread for debuggers, profilers and process listings. Names are ASCII of
// at most kThreadNameLimit bytes: a longer one is cut, a byte outside printable ASCII becomes
// '?'. Does nothing where the system cannot name threads.
constexpr std::size_t kThreadNameLimit = 15;
void NameThisThread(const char* name);

// The calling thread's name; empty when it has none or the system cannot tell.
std::string ThisThreadName();

// The folder part of a path: everything before its last separator ("\\" or "/" on win32,
// "/" on posix); empty when there is none.
std::string ParentFolder(const std::string& path);

// Joins two path parts with the platform's rules. win32: a backslash goes between them unless
// `a` ends in ':', '/' or '\\' or `b` begins with '/' or '\\'; forward slashes of `b` become
// backslashes. posix: a slash between them unless `a` ends or `b` begins with one.
std::string JoinPath(const std::string& a, const std::string& b);

// The last part of a path: everything after its last separator ("\\" or "/" on win32, "/" on
// posix); the whole path when there is none.
std::string LastPathPart(const std::string& path);

// True when any file-system entry exists at `path`.
bool PathExists(const std::string& path);

// The absolute form of the existing entry `path` in *canonical: taken against the current
// folder, with "." and ".." resolved. The text stays in the platform's narrow encoding (the
// ANSI code page on win32, bytes as they are on posix), whatever characters it holds. posix
// resolves symbolic links too; win32 fails for a result of MAX_PATH (260) characters or more,
// which the ANSI file calls would not open. The system's error when there is no such entry.
SysError CanonicalPath(const std::string& path, std::string* canonical);

// The existing entry `path` with each short (8.3) name in it replaced by the name the file
// system holds (win32: GetLongPathNameA); `path` unchanged when it does not exist, and always
// on posix, which has no second names.
std::string LongPathName(const std::string& path);

// The existing entry `path` in its short (8.3) form where the file system keeps one (win32:
// GetShortPathNameA); `path` unchanged otherwise, and always on posix. A component of the host
// or the system may name a file this way; tests use it to do the same.
std::string ShortPathName(const std::string& path);

// Creates the folder `path` (its parent must exist).
SysError MakeFolder(const std::string& path);

// Sets (value given) or removes (null) a variable of the process's environment.
void SetEnv(const char* name, const char* value);

// Sleeps the calling thread.
void SleepMs(std::uint32_t ms);

}  // namespace Tavrin::plat
