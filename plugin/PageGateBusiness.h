#pragma once

// The module's exported C interface: the two functions a host finds by name after loading the
// module, and the types of pointers to them for a host that looks them up at run time. The
// host calls them from one thread, one call at a time; neither lets an exception out.

#include "platform/Export.h"

// Creates the module's one business plugin, initialises it with the bus name `name` and the
// router address `addr` (a null pointer stands for the empty text) and starts it; does nothing
// while a plugin exists. Returns 0 in every case; failures are in the log.
TAVRIN_EXPORT int StartPlugin(char* name, char* addr) noexcept;

// Stops and destroys the plugin that StartPlugin made, once its threads have ended; does
// nothing without one. Returns 0 in every case.
TAVRIN_EXPORT int StopPlugin() noexcept;

using StartPluginFunction = decltype(&StartPlugin);
using StopPluginFunction = decltype(&StopPlugin);
