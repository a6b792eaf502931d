#pragma once

// The directory of the apps on the bus: for each app its registration index, its name, the
// route of its business plugin, its executable and business module files, and the abilities
// and events it offers, each with a short description (GBK-encoded bytes, as the appliance
// keeps its texts).
//
// The directory is filled during the static initialisation of the object file that defines
// it, on one thread, before the module's exports can be called, and is not changed afterwards;
// reading it is then safe from any thread. Nothing in the plugin looks anything up in it.
//
// Linking: a module that takes this library as a static archive must reference AppRegistry()
// (calling it, or taking its address, is enough) or link the archive whole; otherwise the
// linker may leave the object file out and the directory with it.

#include <map>
#include <string>

namespace Tavrin {

struct AppInfo {
  int Index = 0;  // position of the app's own registration among all app registrations
  std::string Name;
  std::string ExeFile;
  std::string BusinessName;  // "Business_" + Name: the route of the app's business plugin
  std::string ModuleFile;
  std::map<std::string, std::string> Events;     // event name -> description
  std::map<std::string, std::string> Abilities;  // ability name -> description
};

using AppDirectory = std::map<std::string, AppInfo>;

// The directory, by app name in byte order.
const AppDirectory& AppRegistry();

// Finds or creates the record of `name`, gives it the next index (counting from 0) and sets
// its names. Requires: all arguments are not null; called only during static initialisation
// (or by a test that owns the process).
void RegisterApp(const char* name, const char* exe_file, const char* module_file);
// Finds or creates the record of `app` (index 0, empty names until its app row) and sets the
// description of the ability (replacing an earlier one of the same name). Requires as above.
void RegisterAbility(const char* app, const char* ability, const char* description);
// The same for an event.
void RegisterEvent(const char* app, const char* event, const char* description);

}  // namespace Tavrin
