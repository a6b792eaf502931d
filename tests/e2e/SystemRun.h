#pragma once

// SystemRun: a small harness that starts the real programs of the bus (bus-router,
// pagegate-host, bus-send) from the test binary's folder, each with its output in a file of a
// temporary folder, and reads what they wrote. The end-to-end tests are written on it.
//
// Not thread-safe; one per test. Every program still running is stopped when it goes, and
// must then end with exit code 0; no program may print a sanitizer's report.

#include <json/value.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ProcessStats.h"
#include "platform/Spawn.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {

class SystemRun {
 public:
  SystemRun();
  ~SystemRun();

  // Starts the program `program` (a base name: "bus-router") under the label `label`, which
  // names its output file; false (with the reason in the test's output) when it cannot start.
  bool Start(const std::string& label, const std::string& program,
             const std::vector<std::string>& arguments);
  // Starts a program as Start does, but with its standard output in a pipe that the test
  // reads with ReadLines, as a shell pipeline's next program would; its standard error goes
  // to its output file.
  bool StartPiped(const std::string& label, const std::string& program,
                  const std::vector<std::string>& arguments);
  // Reads the piped output until `count` whole lines (without their line ends) have come
  // since the start, waiting up to `ms` (scaled) in all; false when they did not.
  bool ReadLines(const std::string& label, std::size_t count, int ms,
                 std::vector<std::string>* lines);
  // Closes the reading end of the pipe, as a `head` that has what it wants does.
  void ClosePipe(const std::string& label);
  // Asks the program to stop as Ctrl-C does and waits up to `ms` (scaled) for it to end;
  // true with its exit code in *exit_code when it ended.
  bool Stop(const std::string& label, int ms, int* exit_code);
  // Waits up to `ms` (scaled) for the program to end by itself.
  bool WaitExit(const std::string& label, int ms, int* exit_code);

  // Everything the program wrote so far.
  std::string Output(const std::string& label) const;
  // Waits up to `ms` (scaled) until the output holds `text` `times` times.
  bool WaitForOutput(const std::string& label, const std::string& text, int ms = 10000,
                     int times = 1) const;
  // The resource figures of the program `label`; false when it is not running.
  bool Stats(const std::string& label, plat::ProcessStats* stats) const;
  // The messages a bus-send --listen printed so far, in order.
  std::vector<Json::Value> Messages(const std::string& label) const;

  // Starts bus-router publishing its address in a file of the folder and waits until the
  // file holds it; returns the tcp:// address, empty on failure. With `port` 0 the router
  // takes a free port.
  std::string StartRouter(const std::string& label, int port = 0);
  // The path of the router's address file (for sock://).
  std::string AddressFile() const;
  // The registrations of `name` that the router `label` logged so far: its lines "registered
  // as NAME" for that exact name whose first message was a RegTrace, as every app of the bus
  // registers (the router remarks "not a RegTrace" on any other, which does not count).
  int Registrations(const std::string& label, const std::string& name) const;
  // Waits up to `ms` (scaled) until there are `times` such registrations.
  bool WaitForRegistration(const std::string& label, const std::string& name, int ms = 10000,
                           int times = 1) const;
  // Starts a bus-send --listen watcher under `name` and waits until the router `router`
  // logged its registration.
  bool StartWatcher(const std::string& label, const std::string& name, const std::string& address,
                    const std::string& router);

  const std::string& Folder() const { return folder_.Path(); }

 private:
  // Waits for a child that was asked to stop; a child that does not stop, exits with an error
  // or printed a sanitizer's report fails the test.
  void Reap(const std::string& label, plat::ChildProcess* child) const;

  bool Launch(const std::string& label, const std::string& program,
              const std::vector<std::string>& arguments, bool piped);

  TempFolder folder_;
  std::string bin_;
  std::map<std::string, std::unique_ptr<plat::ChildProcess>> children_;
  std::set<std::string> ended_;  // children whose end (and exit code) the test has seen
  std::map<std::string, std::string> piped_;  // piped output read so far, by label
};

// The number of times `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part);

}  // namespace Tavrin::test
