/*
 * Runs the module for the fault tests either in a pagegate-host child process or loaded into the
 * test process itself, with both binaries looked up beside the test executable. For the child,
 * `child_` and `ended_` hold the state: Start clears `ended_`, Running and Stop set it once the
 * process is gone, and Stats and Stop then return false. The child's log file is read afresh for
 * each check of its output. Many failures are reported to the test directly as well as through the
 * return value.
 */
#include "tests/fault/HostProcess.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/Process.h"

namespace Tavrin::test {

// Covers tests that leave early on an ASSERT: the host is still stopped, and its output and exit
// code are still checked.
HostProcess::~HostProcess() {
  if (child_ && !ended_) {
    EXPECT_TRUE(Stop(static_cast<int>(Scaled(10000).count())));
  }
}

bool HostProcess::Start(const std::string& address, const std::string& level) {
  const std::string bin = plat::ParentFolder(plat::ExecutablePath());
  plat::SpawnOptions options;
  options.output_path = plat::JoinPath(folder_.Path(), "host.log");
  std::string error;
  child_ = plat::ChildProcess::Start(plat::JoinPath(bin, plat::ProgramFileName("pagegate-host")),
                                     {"--addr", address, "--log-level", level}, options, &error);
  if (!child_) ADD_FAILURE() << "cannot start pagegate-host: " << error;
  ended_ = false;
  return child_ != nullptr;
}

bool HostProcess::Running() {
  if (!child_ || ended_) return false;
  int code = 0;
  // A zero wait only polls. Any end seen here came before Stop asked for it, so it is a failure
  // even with exit code 0.
  if (child_->Wait(0, &code)) {
    ended_ = true;
    ADD_FAILURE() << "pagegate-host ended by itself with " << code << ":\n" << Output();
    return false;
  }
  return true;
}

bool HostProcess::Stop(int ms, std::int64_t* elapsed_ms) {
  if (!child_ || ended_) return false;
  // A stop request that comes before the host catches them ends it the system's way (on
  // posix, by the signal); the host says that it started only after it catches them.
  (void)WaitUntil([&] { return Output().find("Ctrl-C stops it") != std::string::npos; }, 10000);
  // Taken after the wait for the start message, so the elapsed time covers only the stop.
  const auto start = std::chrono::steady_clock::now();
  child_->RequestStop();
  int code = 0;
  const bool ended = child_->Wait(static_cast<std::uint32_t>(ms), &code);
  // Written before the outcome is looked at, so the caller gets the time of a stop that ran out as
  // well.
  if (elapsed_ms != nullptr) {
    *elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  }
  if (!ended) {
    // Killed and waited for again so that a hung host does not outlive the test.
    child_->Kill();
    (void)child_->Wait(static_cast<std::uint32_t>(Scaled(10000).count()), &code);
    ended_ = true;
    ADD_FAILURE() << "pagegate-host did not stop within " << ms << " ms:\n" << Output();
    return false;
  }
  ended_ = true;
  CheckOutput();
  EXPECT_EQ(code, 0) << Output();
  // Sanitizer reports found by CheckOutput fail the test but do not change this result, which
  // follows the exit code alone.
  return code == 0;
}

bool HostProcess::Stats(plat::ProcessStats* stats) const {
  return child_ && !ended_ && plat::ReadProcessStats(child_->Id(), stats);
}

std::string HostProcess::Output() const {
  // A log that does not exist yet reads as an empty string, so polling may begin before the host
  // has written anything.
  std::ifstream file(plat::JoinPath(folder_.Path(), "host.log"), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

int HostProcess::Count(const std::string& text) const {
  const std::string output = Output();
  int count = 0;
  // Matches do not overlap: "aa" in "aaaa" counts 2. `text` must not be empty, or the search would
  // never advance.
  for (std::size_t at = output.find(text); at != std::string::npos;
       at = output.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

void HostProcess::CheckOutput() const {
  const std::string output = Output();
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(output.find(marker), std::string::npos) << output;
  }
}

bool InProcessPlugin::Load() {
  const std::string path = plat::JoinPath(plat::ParentFolder(plat::ExecutablePath()),
                                          plat::Module::FileName("PageGateBusiness"));
  std::string error;
  module_ = plat::Module::Load(path, &error);
  if (!module_) {
    ADD_FAILURE() << error;
    return false;
  }
  // These pointers are usable only while `module_` keeps the library loaded.
  start_ = reinterpret_cast<StartPluginFunction>(module_->Symbol("StartPlugin"));
  stop_ = reinterpret_cast<StopPluginFunction>(module_->Symbol("StopPlugin"));
  if (start_ == nullptr || stop_ == nullptr) {
    ADD_FAILURE() << path << " lacks StartPlugin or StopPlugin";
    return false;
  }
  return true;
}

int InProcessPlugin::Start(const std::string& name, const std::string& address) {
  // The entry point takes writable texts, as a host passes them.
  std::vector<char> name_text(name.begin(), name.end());
  std::vector<char> address_text(address.begin(), address.end());
  // The vectors were filled from the strings' characters alone, so the terminator has to be added
  // by hand.
  name_text.push_back('\0');
  address_text.push_back('\0');
  return start_(name_text.data(), address_text.data());
}

// Load must have succeeded first, since it sets the pointer called here.
int InProcessPlugin::Stop() { return stop_(); }

void ExpectBackToFirstLevel(const std::string& label, const plat::ProcessStats& first,
                            const plat::ProcessStats& last) {
  std::printf("%s: threads %d -> %d, descriptors %d -> %d, resident %llu KiB -> %llu KiB\n",
              label.c_str(), first.threads, last.threads, first.descriptors, last.descriptors,
              static_cast<unsigned long long>(first.resident_bytes / 1024),
              static_cast<unsigned long long>(last.resident_bytes / 1024));
  std::fflush(stdout);
  // Threads and descriptors must match exactly. Resident memory is only printed, because an
  // allocator may keep freed pages.
  EXPECT_EQ(last.threads, first.threads) << label;
  EXPECT_EQ(last.descriptors, first.descriptors) << label;
}

// The sequence is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters.
std::string SoundRequest(const std::string& sequence) {
  return R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"OnWebSocketReceive",)"
         R"("Parameter":{"Func":"WHITEBOARD_SCAN_ACTIVATE","Param":{}}},"Receiver":"Business_PageGate",)"
         R"("ReqType":"Event","Sender":"PageGate","Sequence":")" +
         sequence + R"(","SessionId":"PageGate000001","Timeout":5})";
}

bool IsAnswer(const std::string& payload, const std::string& sequence) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors)) {
    return false;
  }
  // isObject comes first because looking up a member by name in an array or a number is an error
  // in JsonCpp. The answer's Receiver is the "PageGate" that SoundRequest names as Sender.
  return root.isObject() && root["MsgType"] == "Response" && root["Result"] == "Success" &&
         root["Sequence"] == sequence && root["Receiver"] == "PageGate";
}

}  // namespace Tavrin::test
