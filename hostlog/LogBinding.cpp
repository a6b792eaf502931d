#include "hostlog/LogBinding.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "hostlog/Log4.h"
#include "platform/Module.h"

namespace Tavrin::hostlog {
namespace {

// ---- The null library: no instance, ports left to the system.

Log4* NullInstance() { return nullptr; }
int NullPort() { return 0; }
bool TAVRIN_THISCALL Never(Log4* /*log*/) { return false; }
bool TAVRIN_THISCALL Always(Log4* /*log*/) { return true; }
void NullWrite(Log4* /*log*/, const char* /*file*/, const char* /*function*/, int /*line*/,
               const char* /*format*/, ...) {}
void* NullBegin(Log4* /*log*/, const char* /*file*/, const char* /*function*/, int /*line*/,
                unsigned char* /*share*/) {
  return nullptr;
}
void NullSetEnd(void* /*object*/, const char* /*message*/, const char* /*file*/,
                const char* /*function*/, int /*line*/) {}
void NullRelease(unsigned char* /*share*/) {}

// ---- What both ABIs share: a static Instance and AssignPort in the C convention, the writes
// and SetTraceEndMsg variadic with `this` first, SetTraceEndPos thiscall.

using SetEndMsgCall = void (*)(void* cover, const char* format, ...);
using SetEndPosCall = void(TAVRIN_THISCALL*)(void* cover, const char* file, const char* function,
                                             int line);

// The bound library's own entry points that the table's functions wrap. Written once, while
// binding; read only by calls that the table routes here after that.
struct Library {
  SetEndMsgCall set_end_msg = nullptr;
  SetEndPosCall set_end_pos = nullptr;
  void* trace_begin = nullptr;  // of the ABI's own type, below
  const char* abi = "none";
};
Library g_library;

void SetEnd(void* object, const char* message, const char* file, const char* function, int line) {
  g_library.set_end_msg(object, "%s", message);
  g_library.set_end_pos(object, file, function, line);
}

// ---- GCC (Itanium names, libstdc++'s shared pointer). On 32-bit Windows GCC passes a member's
// hidden result pointer in ECX and `this` as the first stack argument; a thiscall function with
// `this` as its first parameter and the same result is called the same way, and elsewhere the
// C convention already matches.

using GccShare = std::shared_ptr<ClosedCover>;
using GccTraceBegin = GccShare(TAVRIN_THISCALL*)(Log4* log, const char* file, const char* function,
                                                 int line);
static_assert(sizeof(GccShare) <= 2 * sizeof(void*), "the cover's room holds the shared pointer");

GccShare* GccShareOf(unsigned char* room) {
  return std::launder(reinterpret_cast<GccShare*>(room));
}

void* GccBegin(Log4* log, const char* file, const char* function, int line, unsigned char* share);
void GccRelease(unsigned char* share);

// ---- MSVC: std::shared_ptr<T> is {T* pointer; _Ref_count_base* control}; the control block
// is {vtable, long uses, long weaks} with the virtual functions destroy (slot 0: ends the
// object) and delete-this (slot 1: frees the block). A member that returns one takes a hidden
// result pointer as its first stack argument (after `this` in ECX) and returns it in EAX.

struct MsvcControl {
  void(TAVRIN_THISCALL* const* vtable)(MsvcControl* self);
  std::int32_t uses;
  std::int32_t weaks;
};
struct MsvcShare {
  void* pointer;
  MsvcControl* control;
};
using MsvcTraceBegin = MsvcShare*(TAVRIN_THISCALL*)(Log4* log, MsvcShare* result, const char* file,
                                                    const char* function, int line);
static_assert(sizeof(MsvcShare) <= 2 * sizeof(void*), "the cover's room holds the shared pointer");

MsvcShare* MsvcShareOf(unsigned char* room) {
  return std::launder(reinterpret_cast<MsvcShare*>(room));
}

void* MsvcBegin(Log4* log, const char* file, const char* function, int line, unsigned char* share);
void MsvcRelease(unsigned char* share);

// ---- Binding.

// The exported names of one ABI. Each enabled-test has a const and a plain spelling.
struct AbiNames {
  const char* abi;
  const char* instance;
  const char* enabled[5][2];  // trace, debug, info, warn, error
  const char* write[4];       // debug, info, warn, error
  const char* trace_begin;
  const char* set_end_msg;
  const char* set_end_pos;
  const char* assign_port;
};

// The MSVC names are clang's for i686-pc-windows-msvc from a header with these declarations.
const AbiNames kAbis[] = {
    {"GCC",
     "_ZN4Log48InstanceEv",
     {{"_ZNK4Log414IsTraceEnabledEv", "_ZN4Log414IsTraceEnabledEv"},
      {"_ZNK4Log414IsDebugEnabledEv", "_ZN4Log414IsDebugEnabledEv"},
      {"_ZNK4Log413IsInfoEnabledEv", "_ZN4Log413IsInfoEnabledEv"},
      {"_ZNK4Log413IsWarnEnabledEv", "_ZN4Log413IsWarnEnabledEv"},
      {"_ZNK4Log414IsErrorEnabledEv", "_ZN4Log414IsErrorEnabledEv"}},
     {"_ZN4Log413WriteDebugLogEPKcS1_iS1_z", "_ZN4Log412WriteInfoLogEPKcS1_iS1_z",
      "_ZN4Log412WriteWarnLogEPKcS1_iS1_z", "_ZN4Log413WriteErrorLogEPKcS1_iS1_z"},
     "_ZN4Log410TraceBeginEPKcS1_i",
     "_ZN11ClosedCover14SetTraceEndMsgEPKcz",
     "_ZN11ClosedCover14SetTraceEndPosEPKcS1_i",
     "_Z10AssignPortv"},
    {"MSVC",
     "?Instance@Log4@@SAPAV1@XZ",
     {{"?IsTraceEnabled@Log4@@QBE_NXZ", "?IsTraceEnabled@Log4@@QAE_NXZ"},
      {"?IsDebugEnabled@Log4@@QBE_NXZ", "?IsDebugEnabled@Log4@@QAE_NXZ"},
      {"?IsInfoEnabled@Log4@@QBE_NXZ", "?IsInfoEnabled@Log4@@QAE_NXZ"},
      {"?IsWarnEnabled@Log4@@QBE_NXZ", "?IsWarnEnabled@Log4@@QAE_NXZ"},
      {"?IsErrorEnabled@Log4@@QBE_NXZ", "?IsErrorEnabled@Log4@@QAE_NXZ"}},
     {"?WriteDebugLog@Log4@@QAAXPBD0H0ZZ", "?WriteInfoLog@Log4@@QAAXPBD0H0ZZ",
      "?WriteWarnLog@Log4@@QAAXPBD0H0ZZ", "?WriteErrorLog@Log4@@QAAXPBD0H0ZZ"},
     "?TraceBegin@Log4@@QAE?AV?$shared_ptr@VClosedCover@@@std@@PBD0H@Z",
     "?SetTraceEndMsg@ClosedCover@@QAAXPBDZZ",
     "?SetTraceEndPos@ClosedCover@@QAEXPBD0H@Z",
     "?AssignPort@@YAHXZ"},
};

Log4* BindingInstance();
int BindingPort();

// Fills the table from the library's exports under one ABI; false (the table untouched) when
// one of the required names is missing.
bool BindAbi(const plat::Module& library, const AbiNames& names, Calls* calls) {
  void* instance = library.Symbol(names.instance);
  void* write[4];
  for (int i = 0; i < 4; ++i) write[i] = library.Symbol(names.write[i]);
  void* trace_begin = library.Symbol(names.trace_begin);
  void* set_end_msg = library.Symbol(names.set_end_msg);
  void* set_end_pos = library.Symbol(names.set_end_pos);
  void* assign_port = library.Symbol(names.assign_port);
  if (instance == nullptr || write[0] == nullptr || write[1] == nullptr || write[2] == nullptr ||
      write[3] == nullptr || trace_begin == nullptr || set_end_msg == nullptr ||
      set_end_pos == nullptr || assign_port == nullptr) {
    return false;
  }
  EnabledCall enabled[5];
  for (int i = 0; i < 5; ++i) {
    void* found = library.Symbol(names.enabled[i][0]);
    if (found == nullptr) found = library.Symbol(names.enabled[i][1]);
    enabled[i] = found != nullptr ? reinterpret_cast<EnabledCall>(found) : i == 0 ? Never : Always;
  }
  const bool gcc = &names == &kAbis[0];
  g_library.set_end_msg = reinterpret_cast<SetEndMsgCall>(set_end_msg);
  g_library.set_end_pos = reinterpret_cast<SetEndPosCall>(set_end_pos);
  g_library.trace_begin = trace_begin;
  g_library.abi = names.abi;
  calls->is_trace_enabled = enabled[0];
  calls->is_debug_enabled = enabled[1];
  calls->is_info_enabled = enabled[2];
  calls->is_warn_enabled = enabled[3];
  calls->is_error_enabled = enabled[4];
  calls->write_debug = reinterpret_cast<WriteCall>(write[0]);
  calls->write_info = reinterpret_cast<WriteCall>(write[1]);
  calls->write_warn = reinterpret_cast<WriteCall>(write[2]);
  calls->write_error = reinterpret_cast<WriteCall>(write[3]);
  calls->trace_begin = gcc ? GccBegin : MsvcBegin;
  calls->set_end = SetEnd;
  calls->release = gcc ? GccRelease : MsvcRelease;
  // Published last: a thread that sees these sees everything above.
  calls->assign_port.store(reinterpret_cast<PortCall>(assign_port), std::memory_order_release);
  calls->instance.store(reinterpret_cast<InstanceCall>(instance), std::memory_order_release);
  return true;
}

void Bind() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::unique_ptr<plat::Module> library =
        plat::Module::Attach(plat::Module::FileName("LogLibrary"), nullptr);
    if (library) {
      for (const AbiNames& names : kAbis) {
        // Attach keeps the library loaded for the rest of the process (see the header).
        if (BindAbi(*library, names, &g_calls)) return;
      }
    }
    // Neither: the null library, which the table already holds but for the entry points.
    g_calls.assign_port.store(NullPort, std::memory_order_release);
    g_calls.instance.store(NullInstance, std::memory_order_release);
  });
}

Log4* BindingInstance() {
  Bind();
  return Instance();
}

int BindingPort() {
  Bind();
  return AssignPort();
}

void* GccBegin(Log4* log, const char* file, const char* function, int line, unsigned char* share) {
  GccShare* cover = new (share)
      GccShare(reinterpret_cast<GccTraceBegin>(g_library.trace_begin)(log, file, function, line));
  void* object = cover->get();
  if (object == nullptr) cover->~GccShare();
  return object;
}

void GccRelease(unsigned char* share) { GccShareOf(share)->~GccShare(); }

void* MsvcBegin(Log4* log, const char* file, const char* function, int line, unsigned char* share) {
  MsvcShare* cover = new (share) MsvcShare{nullptr, nullptr};
  reinterpret_cast<MsvcTraceBegin>(g_library.trace_begin)(log, cover, file, function, line);
  void* object = cover->pointer;
  if (object == nullptr) MsvcRelease(share);
  return object;
}

// As MSVC's own release: the last use ends the object, the last reference (the uses together
// hold one) frees the block.
void MsvcRelease(unsigned char* share) {
  MsvcControl* control = MsvcShareOf(share)->control;
  if (control == nullptr) return;
  if (__atomic_sub_fetch(&control->uses, 1, __ATOMIC_ACQ_REL) == 0) {
    control->vtable[0](control);
    if (__atomic_sub_fetch(&control->weaks, 1, __ATOMIC_ACQ_REL) == 0) control->vtable[1](control);
  }
}

}  // namespace

Calls g_calls = {
    {BindingInstance}, {BindingPort}, Never,     Always,    Always,    Always,     Always,
    NullWrite,         NullWrite,     NullWrite, NullWrite, NullBegin, NullSetEnd, NullRelease,
};

void Cover::Begin(Log4* log, const char* file, const char* function, int line) {
  Release();
  object_ = g_calls.trace_begin(log, file, function, line, share_);
}

void Cover::SetEnd(const char* message, const char* file, const char* function, int line) {
  g_calls.set_end(object_, message, file, function, line);
}

void Cover::Release() {
  if (object_ == nullptr) return;
  object_ = nullptr;
  g_calls.release(share_);
}

const char* BoundAbi() {
  Bind();
  return g_library.abi;
}

}  // namespace Tavrin::hostlog
