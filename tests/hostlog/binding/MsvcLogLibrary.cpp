// A stand-in for the host's LogLibrary.dll as MSVC builds it, compiled by clang for
// i686-pc-windows-msvc and linked by lld-link, without any C or C++ library: the compiler
// gives its exports MSVC's decorated names, thiscall members and a std::shared_ptr result
// through a hidden pointer, so the module's binding is checked against the ABI as a compiler
// lays it out, not as the binding expects it.
//
// std::shared_ptr and its control block are declared here as MSVC's library lays them out:
// {pointer, control block}; the block {vtable, uses, weaks} with destroy in slot 0 and
// delete-this in slot 1. The stand-in counts what it is asked and hands the figures to the
// host through LogLibraryStandInCounts.

using size_t = decltype(sizeof(0));
inline void* operator new(size_t, void* place) noexcept { return place; }

namespace std {

class _Ref_count_base {
 public:
  virtual void _Destroy() noexcept = 0;
  virtual void _Delete_this() noexcept = 0;
  long _Uses = 1;
  long _Weaks = 1;
};

template <class T>
class shared_ptr {
 public:
  shared_ptr() noexcept = default;
  shared_ptr(T* pointer, _Ref_count_base* control) noexcept : _Ptr(pointer), _Rep(control) {}
  ~shared_ptr() noexcept {
    if (_Rep != nullptr && __atomic_sub_fetch(&_Rep->_Uses, 1, __ATOMIC_ACQ_REL) == 0) {
      _Rep->_Destroy();
      if (__atomic_sub_fetch(&_Rep->_Weaks, 1, __ATOMIC_ACQ_REL) == 0) _Rep->_Delete_this();
    }
  }

 private:
  T* _Ptr = nullptr;
  _Ref_count_base* _Rep = nullptr;
};

}  // namespace std

extern "C" int _purecall() { return 0; }

namespace {

// What the stand-in was asked, for the host to read after the module is gone.
struct Counts {
  long instance;
  long enabled_tests;
  long lines;
  long covers_begun;
  long covers_destroyed;
  long covers_deleted;
  long end_messages;
  long end_positions;
  long ports;
  long bad_calls;       // a call with a `this`, argument or cover that is not one of ours
  long start_traced;    // covers begun for the function "StartPlugin"
  long pool_exhausted;  // TraceBegin calls that found no free cover
};
Counts g_counts;

// The first "StartPlugin():name=%s|addr=%s" line's two values, as passed.
char g_start_name[64];
char g_start_addr[64];

void Add(long* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

bool Same(const char* a, const char* b) {
  for (; *a != '\0' || *b != '\0'; ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

void Copy(char (&to)[64], const char* from) {
  size_t i = 0;
  for (; from != nullptr && from[i] != '\0' && i + 1 < sizeof to; ++i) to[i] = from[i];
  to[i] = '\0';
}

}  // namespace

class __declspec(dllexport) ClosedCover {
 public:
  void SetTraceEndMsg(const char* format, ...);
  void SetTraceEndPos(const char* file, const char* function, int line);
  long in_use = 0;
};

class __declspec(dllexport) Log4 {
 public:
  static Log4* Instance();
  bool IsTraceEnabled() const;
  bool IsDebugEnabled() const;
  bool IsInfoEnabled() const;
  bool IsWarnEnabled() const;
  bool IsErrorEnabled() const;
  void WriteDebugLog(const char* file, const char* function, int line, const char* format, ...);
  void WriteInfoLog(const char* file, const char* function, int line, const char* format, ...);
  void WriteWarnLog(const char* file, const char* function, int line, const char* format, ...);
  void WriteErrorLog(const char* file, const char* function, int line, const char* format, ...);
  std::shared_ptr<ClosedCover> TraceBegin(const char* file, const char* function, int line);
};

__declspec(dllexport) int AssignPort();

namespace {

Log4 g_log;

// The covers: each with its control block, as make_shared lays them out.
class CoverBlock : public std::_Ref_count_base {
 public:
  void _Destroy() noexcept override {
    Add(&g_counts.covers_destroyed);
    cover.in_use = 0;
  }
  void _Delete_this() noexcept override {
    Add(&g_counts.covers_deleted);
    __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
  }
  ClosedCover cover;
  long* slot = nullptr;  // its entry in g_taken
};

constexpr int kCovers = 512;
alignas(8) unsigned char g_pool[kCovers][sizeof(CoverBlock)];
long g_taken[kCovers];

CoverBlock* Block(int i) { return reinterpret_cast<CoverBlock*>(g_pool[i]); }

bool IsOurCover(const ClosedCover* cover) {
  for (int i = 0; i < kCovers; ++i) {
    if (&Block(i)->cover == cover) return cover->in_use != 0;
  }
  return false;
}

bool Check(const void* self) {
  if (self == &g_log) return true;
  Add(&g_counts.bad_calls);
  return false;
}

}  // namespace

Log4* Log4::Instance() {
  Add(&g_counts.instance);
  return &g_log;
}

bool Log4::IsTraceEnabled() const { return Check(this), Add(&g_counts.enabled_tests), true; }
bool Log4::IsDebugEnabled() const { return Check(this), Add(&g_counts.enabled_tests), true; }
bool Log4::IsInfoEnabled() const { return Check(this), Add(&g_counts.enabled_tests), true; }
bool Log4::IsWarnEnabled() const { return Check(this), Add(&g_counts.enabled_tests), true; }
bool Log4::IsErrorEnabled() const { return Check(this), Add(&g_counts.enabled_tests), true; }

namespace {

// One write: counted, and the StartPlugin line's values kept.
void Line(const Log4* self, const char* file, const char* function, int line, const char* format,
          __builtin_va_list args) {
  if (!Check(self)) return;
  if (file == nullptr || function == nullptr || format == nullptr || line <= 0) {
    Add(&g_counts.bad_calls);
    return;
  }
  Add(&g_counts.lines);
  if (Same(format, "StartPlugin():name=%s|addr=%s") && g_start_name[0] == '\0') {
    const char* name = __builtin_va_arg(args, const char*);
    const char* addr = __builtin_va_arg(args, const char*);
    Copy(g_start_name, name);
    Copy(g_start_addr, addr);
  }
}

}  // namespace

#define STAND_IN_WRITE                            \
  __builtin_va_list args;                         \
  __builtin_va_start(args, format);               \
  Line(this, file, function, line, format, args); \
  __builtin_va_end(args)

void Log4::WriteDebugLog(const char* file, const char* function, int line, const char* format,
                         ...) {
  STAND_IN_WRITE;
}
void Log4::WriteInfoLog(const char* file, const char* function, int line, const char* format, ...) {
  STAND_IN_WRITE;
}
void Log4::WriteWarnLog(const char* file, const char* function, int line, const char* format, ...) {
  STAND_IN_WRITE;
}
void Log4::WriteErrorLog(const char* file, const char* function, int line, const char* format,
                         ...) {
  STAND_IN_WRITE;
}

std::shared_ptr<ClosedCover> Log4::TraceBegin(const char* file, const char* function, int line) {
  if (!Check(this)) return std::shared_ptr<ClosedCover>();
  if (file == nullptr || function == nullptr || line <= 0) Add(&g_counts.bad_calls);
  for (int i = 0; i < kCovers; ++i) {
    long expected = 0;
    if (__atomic_compare_exchange_n(&g_taken[i], &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      CoverBlock* block = new (g_pool[i]) CoverBlock();
      block->cover.in_use = 1;
      block->slot = &g_taken[i];
      Add(&g_counts.covers_begun);
      if (function != nullptr && Same(function, "StartPlugin")) Add(&g_counts.start_traced);
      return std::shared_ptr<ClosedCover>(&block->cover, block);
    }
  }
  Add(&g_counts.pool_exhausted);
  return std::shared_ptr<ClosedCover>();
}

void ClosedCover::SetTraceEndMsg(const char* format, ...) {
  if (!IsOurCover(this) || format == nullptr) {
    Add(&g_counts.bad_calls);
    return;
  }
  __builtin_va_list args;
  __builtin_va_start(args, format);
  const char* message = __builtin_va_arg(args, const char*);
  __builtin_va_end(args);
  if (!Same(format, "%s") || message == nullptr) Add(&g_counts.bad_calls);
  Add(&g_counts.end_messages);
}

void ClosedCover::SetTraceEndPos(const char* file, const char* function, int line) {
  if (!IsOurCover(this) || file == nullptr || function == nullptr || line <= 0) {
    Add(&g_counts.bad_calls);
    return;
  }
  Add(&g_counts.end_positions);
}

int AssignPort() {
  Add(&g_counts.ports);
  return 0;
}

// The figures, and the first StartPlugin line's values; for the host stand-in only.
extern "C" __declspec(dllexport) void LogLibraryStandInCounts(long* counts, int size,
                                                              const char** name,
                                                              const char** addr) {
  const long* all = &g_counts.instance;
  const int n = static_cast<int>(sizeof g_counts / sizeof(long));
  for (int i = 0; i < size && i < n; ++i) counts[i] = __atomic_load_n(&all[i], __ATOMIC_ACQUIRE);
  *name = g_start_name;
  *addr = g_start_addr;
}

extern "C" int __stdcall LogLibraryEntry(void* /*module*/, unsigned long /*reason*/,
                                         void* /*reserved*/) {
  return 1;
}
