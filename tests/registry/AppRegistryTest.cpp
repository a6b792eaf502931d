// The app directory as the module's static initialisation leaves it: the apps with their
// indexes, names and files, the counts of abilities and events, the descriptions as GBK
// bytes, and the NoticeApp record whose events come before its own row.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "registry/AppRegistry.h"

namespace Tavrin {
namespace {

// The bytes of `text` as upper-case hexadecimal digits, two a byte.
std::string Hex(const std::string& text) {
  std::string hex;
  char digits[3];
  for (unsigned char byte : text) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

// The directory as lines of tab-separated fields, in the order of AppDirectory.tsv: for each
// app (by name) "app name index Name BusinessName ExeFile ModuleFile", then its abilities and
// its events (by name) as "ability|event app name description-in-hex".
std::vector<std::string> DirectoryLines(const AppDirectory& apps) {
  std::vector<std::string> lines;
  for (const auto& [name, info] : apps) {
    lines.push_back("app\t" + name + "\t" + std::to_string(info.Index) + "\t" + info.Name + "\t" +
                    info.BusinessName + "\t" + info.ExeFile + "\t" + info.ModuleFile);
    for (const auto& [ability, description] : info.Abilities) {
      lines.push_back("ability\t" + name + "\t" + ability + "\t" + Hex(description));
    }
    for (const auto& [event, description] : info.Events) {
      lines.push_back("event\t" + name + "\t" + event + "\t" + Hex(description));
    }
  }
  return lines;
}

// Every entry of the directory, compared with the record of it kept beside this test: an
// edit of the table that adds, drops or changes an entry (or an index, through the order of
// the app rows) shows here as the first line that differs.
TEST(AppRegistryTest, MatchesTheRecordedDirectoryEntryByEntry) {
  std::ifstream file(TAVRIN_RECORDED_DIRECTORY);
  ASSERT_TRUE(file) << TAVRIN_RECORDED_DIRECTORY;
  std::vector<std::string> recorded;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    recorded.push_back(line);
  }
  const std::vector<std::string> built = DirectoryLines(AppRegistry());
  for (std::size_t i = 0; i < recorded.size() && i < built.size(); ++i) {
    ASSERT_EQ(built[i], recorded[i]) << "entry " << i;
  }
  EXPECT_EQ(built.size(), recorded.size());
  EXPECT_EQ(built.size(), 180u);
}

TEST(AppRegistryTest, HoldsEveryAppWithItsIndexAndCounts) {
  struct Case {
    const char* name;
    int index;
    std::size_t abilities;
    std::size_t events;
  };
  const Case cases[] = {
      {"Platform", 0, 5, 8},        {"LobbyApp", 1, 7, 3},     {"PageGate", 2, 1, 2},
      {"ConferenceApp", 3, 22, 21}, {"CasterApp", 4, 15, 6},   {"CanvasApp", 5, 14, 4},
      {"DimmerApp", 6, 6, 0},       {"BrowserApp", 7, 15, 11}, {"NoticeApp", 8, 8, 3},
      {"DockApp", 9, 7, 2},         {"RenewerApp", 10, 6, 2},  {"DiagApp", 11, 0, 0},
  };
  const AppDirectory& apps = AppRegistry();
  EXPECT_EQ(apps.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = apps.find(c.name);
    ASSERT_NE(found, apps.end());
    const AppInfo& info = found->second;
    EXPECT_EQ(info.Index, c.index);
    EXPECT_EQ(info.Name, c.name);
    EXPECT_EQ(info.BusinessName, std::string("Business_") + c.name);
    EXPECT_EQ(info.ExeFile, std::string(c.name) + ".exe");
    EXPECT_EQ(info.ModuleFile, std::string("Business_") + c.name + ".dll");
    EXPECT_EQ(info.Abilities.size(), c.abilities);
    EXPECT_EQ(info.Events.size(), c.events);
  }
}

TEST(AppRegistryTest, DescriptionsAreGbkBytes) {
  const AppDirectory& apps = AppRegistry();
  // "路由路径注册", "主页按钮点击事件", "登录CorvaneMeeting" and a plain one.
  EXPECT_EQ(apps.at("Platform").Abilities.at("RegisterTrace"),
            "\xC2\xB7\xD3\xC9\xC2\xB7\xBE\xB6\xD7\xA2\xB2\xE1");
  EXPECT_EQ(apps.at("LobbyApp").Events.at("LobbyOnClicked"),
            "\xD6\xF7\xD2\xB3\xB0\xB4\xC5\xA5\xB5\xE3\xBB\xF7\xCA\xC2\xBC\xFE");
  EXPECT_EQ(apps.at("ConferenceApp").Abilities.at("Login"),
            "\xB5\xC7\xC2\xBC"
            "CorvaneMeeting");
  EXPECT_EQ(apps.at("CanvasApp").Abilities.at("OpenTool_GoHome"), "GoHome");
  // Abilities and events of one app are separate maps: the same name may be in both.
  EXPECT_EQ(apps.at("BrowserApp").Abilities.count("StartShareLink"), 1u);
  EXPECT_EQ(apps.at("BrowserApp").Events.count("StartShareLink"), 1u);
}

TEST(AppRegistryTest, NoticeAppEventsWereRegisteredBeforeItsRow) {
  const AppInfo& notice = AppRegistry().at("NoticeApp");
  EXPECT_EQ(notice.Index, 8);
  EXPECT_EQ(notice.Events.size(), 3u);
  EXPECT_EQ(notice.Events.at("ClickExitProgram"),
            "\xB5\xE3\xBB\xF7\xBD\xE1\xCA\xF8\xB3\xCC\xD0\xF2");
  // The registration rules themselves: a record made by an event row starts with index 0
  // and empty names until its app row fills them in with the next index.
  RegisterEvent("LaterApp", "E", "d1");
  EXPECT_EQ(AppRegistry().at("LaterApp").Index, 0);
  EXPECT_EQ(AppRegistry().at("LaterApp").Name, "");
  RegisterEvent("LaterApp", "E", "d2");
  RegisterApp("LaterApp", "L.exe", "L.dll");
  const AppInfo& later = AppRegistry().at("LaterApp");
  EXPECT_EQ(later.Index, 12);
  EXPECT_EQ(later.BusinessName, "Business_LaterApp");
  EXPECT_EQ(later.Events.at("E"), "d2");
}

}  // namespace
}  // namespace Tavrin
