// The module in a host process beside each LogLibrary a host may have: ours (GCC), one with
// the MSVC ABI (win32: built by clang and lld-link, see MsvcLogLibrary.cpp), one that exports
// none of the names, and none at all; loaded by the host before the module or found by the
// module itself. With each, the module registers, answers every request (also those that
// throw inside the module), and stops and unloads when the host asks. With the first two the
// lines reach the library and every trace scope it handed out is released by the end; with
// the others the module runs silent. On win32 a host that has loaded the shared libgcc
// (libgcc_s_dw2-1.dll) takes every case where that changes nothing else.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "tests/support/FakeRouter.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

enum class Library { kOurs, kMsvc, kSilent };

struct BindingCase {
  const char* name;
  const char* folder;  // under bin/hostbind
  bool host_loads_library;
  bool host_loads_shared_libgcc;
  Library library;
};

void PrintTo(const BindingCase& c, std::ostream* out) { *out << c.name; }

std::vector<BindingCase> Cases() {
  const bool win32 = TAVRIN_HOSTBIND_WIN32 != 0;
  std::vector<BindingCase> cases = {
      {"OursLoadedByTheHost", "gcc", true, win32, Library::kOurs},
      {"OursFoundByTheModule", "gcc", false, false, Library::kOurs},
      {"NoNamesLoadedByTheHost", "none", true, win32, Library::kSilent},
      {"NoLibrary", "absent", false, win32, Library::kSilent},
  };
  if (win32) {
    cases.push_back({"MsvcLoadedByTheHost", "msvc", true, true, Library::kMsvc});
    cases.push_back({"MsvcFoundByTheModule", "msvc", false, false, Library::kMsvc});
  }
  return cases;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// True when `payload` is a response to the request with `sequence`.
bool IsResponseTo(const std::string& payload, const std::string& sequence) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  return reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors) &&
         root.isObject() && root["MsgType"] == "Response" && root["Sequence"] == sequence;
}

// A request event that asks for an answer, with `parameter` as its "Parameter".
std::string Request(const std::string& sequence, const std::string& parameter) {
  return R"({"MsgType":"Request","ReqType":"Event","Receiver":"Business_PageGate",)"
         R"("Sender":"PageGate","SessionId":"PageGate000001","NeedResponse":true,)"
         R"("Timeout":5,"Sequence":")" +
         sequence + R"(","Parameter":)" + parameter + "}";
}

// The MSVC stand-in's figures from the host's last line: name -> value, plus "name" and
// "addr" as the library received them.
std::map<std::string, std::string> StandInCounts(const std::string& output) {
  std::map<std::string, std::string> counts;
  const std::size_t at = output.rfind("host-standin: counts");
  if (at == std::string::npos) return counts;
  std::istringstream line(output.substr(at, output.find('\n', at) - at));
  std::string word;
  while (line >> word) {
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    std::string value = word.substr(equals + 1);
    if (!value.empty() && value.front() == '<') value = value.substr(1, value.size() - 2);
    counts[word.substr(0, equals)] = value;
  }
  return counts;
}

class HostBindingTest : public ::testing::TestWithParam<BindingCase> {};

TEST_P(HostBindingTest, ModuleRegistersAnswersAndStops) {
  const BindingCase& c = GetParam();
  const std::string folder = plat::JoinPath(
      plat::JoinPath(plat::ParentFolder(plat::ExecutablePath()), "hostbind"), c.folder);
  TempFolder temp;
  const std::string lines_path = plat::JoinPath(temp.Path(), "lines.log");
  const std::string output_path = plat::JoinPath(temp.Path(), "host.out");
  // Our library writes every line and trace scope to the file (the others ignore these).
  plat::SetEnv("LOGLIBRARY_FILE", lines_path.c_str());
  plat::SetEnv("LOGLIBRARY_LEVEL", "trace");

  FakeRouter router;
  ASSERT_TRUE(router.Start());
  std::vector<std::string> arguments = {"--addr", router.Address()};
  if (c.host_loads_shared_libgcc) {
    arguments.insert(arguments.end(), {"--preload", TAVRIN_SHARED_LIBGCC});
  }
  if (c.host_loads_library) {
    arguments.insert(arguments.end(), {"--preload", plat::Module::FileName("LogLibrary")});
  }
  plat::SpawnOptions options;
  options.output_path = output_path;
  std::string error;
  std::unique_ptr<plat::ChildProcess> host = plat::ChildProcess::Start(
      plat::JoinPath(folder, plat::ProgramFileName("host-standin")), arguments, options, &error);
  ASSERT_TRUE(host) << error;
  const auto output = [&] { return ReadWhole(output_path); };
  int code = -1;
  bool ended = false;
  // True once the host has ended (by itself, unless it was asked to stop).
  const auto host_ended = [&] { return ended || (ended = host->Wait(0, &code)); };

  ASSERT_TRUE(WaitUntil([&] { return router.PayloadCount(0) >= 1 || host_ended(); }, 30000));
  ASSERT_FALSE(ended) << "the host ended with " << code << ":\n" << output();
  ASSERT_GE(router.PayloadCount(0), 1u) << output();
  EXPECT_NE(router.Payloads(0)[0].find(R"("ReqType":"RegTrace")"), std::string::npos);

  // Sound requests and requests whose "Parameter" is no object, which the module reads by
  // catching the JSON library's exception, in turn; each must be answered.
  std::vector<std::string> sequences;
  for (int i = 0; i < 6; ++i) {
    const std::string sequence = (i % 2 == 0 ? "sound" : "throws") + std::to_string(i);
    const std::string parameter =
        i % 2 == 0
            ? R"({"Action":"OnWebSocketReceive","Parameter":{"Func":"WHITEBOARD_SCAN_ACTIVATE","Param":{}}})"
            : "[1,2]";
    ASSERT_TRUE(router.SendFrame(0, Request(sequence, parameter)));
    sequences.push_back(sequence);
  }
  for (const std::string& sequence : sequences) {
    const auto answered = [&] {
      for (const std::string& payload : router.Payloads(0)) {
        if (IsResponseTo(payload, sequence)) return true;
      }
      return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return answered() || host_ended(); }, 30000) && answered())
        << "no answer to " << sequence << "\n"
        << output();
    ASSERT_FALSE(ended) << "the host ended with " << code << ":\n" << output();
  }

  ASSERT_TRUE(
      WaitUntil([&] { return output().find("host-standin: started") != std::string::npos; }, 30000))
      << output();
  ASSERT_FALSE(host_ended()) << "the host ended with " << code << ":\n" << output();
  host->RequestStop();
  ASSERT_TRUE(host->Wait(static_cast<std::uint32_t>(Scaled(30000).count()), &code)) << output();
  EXPECT_EQ(code, 0) << output();
  const std::string text = output();
  EXPECT_NE(text.find("host-standin: unloaded"), std::string::npos) << text;

  const std::string lines = ReadWhole(lines_path);
  const std::map<std::string, std::string> counts = StandInCounts(text);
  switch (c.library) {
    case Library::kOurs: {
      EXPECT_EQ(CountOf(lines, "StartPlugin():name=Business_PageGate|addr=" + router.Address()), 1)
          << lines;
      const int begun = CountOf(lines, ">>> enter");
      EXPECT_GT(begun, 0) << lines;
      EXPECT_EQ(CountOf(lines, "<<< leave: "), begun) << "a trace scope was never released";
      EXPECT_TRUE(counts.empty());
      break;
    }
    case Library::kMsvc: {
      ASSERT_FALSE(counts.empty()) << text;
      const auto figure = [&](const char* name) {
        auto it = counts.find(name);
        return it == counts.end() ? -1L : std::stol(it->second);
      };
      EXPECT_EQ(figure("bad_calls"), 0) << text;
      EXPECT_GT(figure("lines"), 0) << text;
      EXPECT_GT(figure("enabled_tests"), 0) << text;
      EXPECT_GE(figure("ports"), 1) << text;
      EXPECT_GE(figure("start_traced"), 1) << text;
      EXPECT_GT(figure("covers_begun"), 0) << text;
      EXPECT_EQ(figure("covers_destroyed"), figure("covers_begun")) << text;
      EXPECT_EQ(figure("covers_deleted"), figure("covers_begun")) << text;
      EXPECT_EQ(figure("end_positions"), figure("covers_begun")) << text;
      EXPECT_EQ(figure("pool_exhausted"), 0) << text;
      EXPECT_EQ(counts.at("name"), "Business_PageGate") << text;
      EXPECT_EQ(counts.at("addr"), router.Address()) << text;
      EXPECT_EQ(lines, "");
      break;
    }
    case Library::kSilent:
      EXPECT_TRUE(counts.empty()) << text;
      EXPECT_EQ(lines, "");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries, HostBindingTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<BindingCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace Tavrin::test
