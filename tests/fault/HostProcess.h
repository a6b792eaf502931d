#pragma once

// HostProcess: pagegate-host with the module, started as a child process from the test
// binary's folder against a router address, with its output in a file of a temporary folder.
// The fault tests watch it from outside: is it still running, what did it log, and how many
// threads, descriptors and bytes of memory does it hold.
//
// Not thread-safe; one owner. The destructor stops a host still running; a host that does not
// stop on request, ends with a code other than 0 or printed a sanitizer's report fails the
// test.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Module.h"
#include "platform/ProcessStats.h"
#include "platform/Spawn.h"
#include "plugin/PageGateBusiness.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {

class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts the host on `address` at the log level `level`; false (with a test failure) when
  // it cannot start.
  bool Start(const std::string& address, const std::string& level = "warn");
  // True while the host runs.
  bool Running();
  // Asks the host to stop as Ctrl-C does and waits up to `ms` (unscaled) for it; true when it
  // ended with 0, also checked for sanitizer reports. *elapsed_ms gets how long it took.
  bool Stop(int ms, std::int64_t* elapsed_ms = nullptr);
  // The host's figures now; false when they cannot be read.
  bool Stats(plat::ProcessStats* stats) const;
  // Everything the host wrote so far.
  std::string Output() const;
  // The number of times `text` occurs in the output.
  int Count(const std::string& text) const;

 private:
  void CheckOutput() const;

  TempFolder folder_;
  std::unique_ptr<plat::ChildProcess> child_;
  bool ended_ = false;
};

// The module loaded into this process, as a host loads it, with its two entry points.
// Not thread-safe; one owner. Unloads the module in its destructor.
class InProcessPlugin {
 public:
  // Loads the module built beside the test binary; false (with a test failure) when it
  // cannot be loaded or lacks an entry point.
  bool Load();
  // StartPlugin and StopPlugin; each returns the entry point's result.
  int Start(const std::string& name, const std::string& address);
  int Stop();

 private:
  std::unique_ptr<plat::Module> module_;
  StartPluginFunction start_ = nullptr;
  StopPluginFunction stop_ = nullptr;
};

// Whether memory figures are judged in this build (not under sanitizers).
constexpr bool kJudgeMemory = TAVRIN_FAULT_JUDGE_MEMORY != 0;
// Prints the figures of `label` at the start and the end (they are part of the test's report)
// and checks that threads and descriptors are back to their first level. Resident memory is
// printed only: how much freed memory the allocator keeps is not the module's to control.
void ExpectBackToFirstLevel(const std::string& label, const plat::ProcessStats& first,
                            const plat::ProcessStats& last);

// A sound Event request for the module that asks for an answer, with "Sequence" `sequence`.
std::string SoundRequest(const std::string& sequence);
// True when `payload` is the module's successful answer to the request with `sequence`.
bool IsAnswer(const std::string& payload, const std::string& sequence);

}  // namespace Tavrin::test
