#include "platform/ModuleThreads.h"

namespace Tavrin::plat {

// dlclose runs the module's destructors without holding anything an ending thread needs, so a
// plain join is sound there.
void ThreadLeavePoint() {}

void JoinThread(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

bool BeginModuleUnload() { return true; }

}  // namespace Tavrin::plat
