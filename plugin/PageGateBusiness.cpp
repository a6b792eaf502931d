// The module's two entry points. The host calls StartPlugin with the plugin's bus name and
// the router's address, and StopPlugin at shutdown, from one thread, one call at a time. The
// module holds its one business plugin in a module-wide shared pointer; when the host unloads
// the module without StopPlugin, the module's static clean-up drops that reference, which
// destroys the plugin. Nothing escapes to the host: both return 0 in every case.

#include "plugin/PageGateBusiness.h"

#include <exception>
#include <memory>
#include <utility>

#include "framework/message/Package.h"
#include "framework/transport/ChannelAddress.h"
#include "log/Log.h"
#include "platform/Export.h"
#include "platform/ModuleThreads.h"
#include "plugin/PageGateBusinessPlugin.h"
#include "registry/AppRegistry.h"

namespace {

constexpr char kSource[] = "PageGateBusiness";

// The module-wide pointer and the module's static clean-up: when the host unloads the module
// while a plugin exists, the plugin is destroyed here, its threads stopped before the module's
// code goes (see ModuleThreads.h). When the whole process is exiting, the system has already
// ended those threads, whatever locks they held: the plugin is then left to the process's end.
struct ModulePlugin {
  // What the module's threads use and the framework builds on first use is built here, before
  // this object is complete: destroyed in the reverse order, it is still there while this
  // destructor stops those threads.
  ModulePlugin() {
    Tavrin::BuildAddressPatterns();
    Tavrin::Package::BuildRandomState();
  }
  ~ModulePlugin() {
    if (!plugin) {
      Tavrin::Package::ReleaseCodecCache();
      return;
    }
    if (!Tavrin::plat::BeginModuleUnload()) {
      new std::shared_ptr<PageGateBusinessPlugin>(std::move(plugin));  // deliberately kept
      return;
    }
    try {
      plugin.reset();
    } catch (...) {
      // Nothing may escape a static destructor; the plugin's own boundaries logged the fault.
    }
    // No thread of the module is left to use them: the kept readers and writers go with it.
    Tavrin::Package::ReleaseCodecCache();
  }
  std::shared_ptr<PageGateBusinessPlugin> plugin;
};

ModulePlugin g_module;
// The only long-lived owner of the plugin. Read and written without a lock: the host calls
// the entry points one at a time.
std::shared_ptr<PageGateBusinessPlugin>& g_plugin = g_module.plugin;

// The texts the host passed; a null pointer stands for the empty text.
const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

void Start(const char* name, const char* addr) {
  if (g_plugin) return;
  g_plugin = std::make_shared<PageGateBusinessPlugin>();
  g_plugin->Initialize(name, addr);
  g_plugin->Start();
}

void Stop() {
  if (!g_plugin) return;
  g_plugin->Stop();
  std::shared_ptr<PageGateBusinessPlugin> plugin = std::move(g_plugin);
  plugin.reset();
}

}  // namespace

TAVRIN_EXPORT int StartPlugin(char* name, char* addr) noexcept {
  // Referenced so that the linker keeps the app directory, which is filled at load.
  (void)&Tavrin::AppRegistry;
  const char* bus_name = TextOrEmpty(name);
  const char* address = TextOrEmpty(addr);
  try {
    TAVRIN_TRACE(trace, kSource, "StartPlugin");
    TAVRIN_LOG_INFO(kSource, "StartPlugin", "StartPlugin():name=%s|addr=%s", bus_name, address);
    Start(bus_name, address);
  } catch (const std::exception& e) {
    TAVRIN_LOG_ERROR(kSource, "StartPlugin", "Catch exception: %s", e.what());
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, "StartPlugin", "Catch unknown exception.");
  }
  return 0;
}

TAVRIN_EXPORT int StopPlugin() noexcept {
  try {
    TAVRIN_TRACE(trace, kSource, "StopPlugin");
    Stop();
  } catch (const std::exception& e) {
    TAVRIN_LOG_ERROR(kSource, "StopPlugin", "Catch exception: %s", e.what());
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, "StopPlugin", "Catch unknown exception.");
  }
  return 0;
}
