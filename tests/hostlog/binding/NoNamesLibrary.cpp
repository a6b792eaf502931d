// A LogLibrary that offers none of the names of either ABI the module binds to, as a host's
// library of another make might: the module must run beside it, silent, with ports left to
// the system.

#include "platform/Export.h"

TAVRIN_EXPORT int LogLibraryVersion() { return 1; }
