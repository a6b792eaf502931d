// Path rules of the platform, per backend: the cases name both spellings.

#include <gtest/gtest.h>

#include "platform/Module.h"
#include "platform/Process.h"

namespace {

// Tells the backend at run time from the suffix a module name gets, so the expectations below need
// no preprocessor switch.
bool OnWindows() { return Tavrin::plat::Module::FileName("x") == "x.dll"; }

// On Windows a drive alone gets no separator ("C:" gives "C:conf"), and slashes in the second part
// turn into backslashes while the first part stays as given. On posix only '/' ends a folder, so
// "C:\\app\\" still gains one.
TEST(PathTest, JoinPathFollowsThePlatformRules) {
  struct Case {
    const char* a;
    const char* b;
    const char* windows;
    const char* posix;
  } cases[] = {
      {"C:\\app", "conf", "C:\\app\\conf", "C:\\app/conf"},
      {"C:", "conf", "C:conf", "C:/conf"},
      {"C:\\app\\", "conf", "C:\\app\\conf", "C:\\app\\/conf"},
      {"/opt/app", "conf", "/opt/app\\conf", "/opt/app/conf"},
      {"/opt/app/", "conf", "/opt/app/conf", "/opt/app/conf"},
      {"C:\\app", "../conf", "C:\\app\\..\\conf", "C:\\app/../conf"},
      {"app", "/conf", "app\\conf", "app/conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(Tavrin::plat::JoinPath(c.a, c.b), OnWindows() ? c.windows : c.posix);
  }
}

TEST(PathTest, ParentFolder) {
  EXPECT_EQ(Tavrin::plat::ParentFolder("/opt/app/host"), "/opt/app");
  EXPECT_EQ(Tavrin::plat::ParentFolder("host"), "");
  if (OnWindows()) {
    EXPECT_EQ(Tavrin::plat::ParentFolder("C:\\app\\host.exe"), "C:\\app");
    // The root keeps its backslash, since "C:" alone would mean the drive's current folder.
    EXPECT_EQ(Tavrin::plat::ParentFolder("C:\\host.exe"), "C:\\");
  }
}

}  // namespace
