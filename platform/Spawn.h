#pragma once

// Starting and stopping other programs, for the end-to-end tests, the benchmark and the tools
// that drive the real processes.
//
// A ChildProcess is one started program. Its standard output and error go to a file (or stay
// the parent's); its standard input is empty; its environment is the parent's.
// One owner; not thread-safe. The destructor kills a child that still runs and reaps it.
//
// posix: posix_spawn, SIGINT for RequestStop, SIGKILL for Kill. win32: CreateProcess in a new
// process group; RequestStop sets the child's stop event (Signal.h), which exists from before
// the child runs its first instruction, so an early request is not lost; Kill is
// TerminateProcess.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavrin::plat {

struct SpawnOptions {
  // Standard output and standard error are appended to this file (created when missing);
  // empty: the parent's.
  std::string output_path;
  // Standard output goes into a pipe instead, which the parent reads with ReadOutput and may
  // close with CloseOutput, as a shell's `| head -1` does; standard error still goes to
  // `output_path` (or stays the parent's).
  bool output_pipe = false;
};

class ChildProcess {
 public:
  // Starts `program` (a path) with `arguments` (not including the program itself). Null on
  // failure, with the system's reason in *error when given.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const SpawnOptions& options, std::string* error);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The system's process id.
  std::uint32_t Id() const;

  // Asks the child to stop as Ctrl-C would (see the file comment); returns at once.
  void RequestStop();

  // Ends the child at once.
  void Kill();

  // With SpawnOptions::output_pipe: reads what the child wrote to its standard output, waiting
  // up to `ms` milliseconds for some. The number of bytes read; 0 when the child closed its
  // end (it ended), -1 on time-out or without a pipe.
  int ReadOutput(char* buffer, int size, std::uint32_t ms);
  // Closes the reading end of the pipe: the child's later writes fail, as they do once a
  // shell's `head` has exited.
  void CloseOutput();

  // Waits up to `ms` milliseconds for the child to end; true when it has, with its exit code
  // in *exit_code (posix: 128 + the signal number when a signal ended it).
  bool Wait(std::uint32_t ms, int* exit_code);

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The file name of a program of the given base name: "NAME.exe" on win32, "NAME" on posix.
std::string ProgramFileName(const std::string& base_name);

}  // namespace Tavrin::plat
