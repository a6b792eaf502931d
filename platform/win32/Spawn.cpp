// Child processes on win32: CreateProcess, suspended until the child's stop event exists, in a
// process group of its own; the output file and the null device as inherited standard handles.

#include "platform/Spawn.h"

#include <windows.h>

namespace Tavrin::plat {

// `ended` turns true once, in Wait, and `exit_code` means something only from then on. The handles
// belong to this struct's ChildProcess, which closes them in its destructor.
struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE stop_event = nullptr;
  DWORD id = 0;
  bool ended = false;
  int exit_code = 0;
  HANDLE output = nullptr;  // the reading end of the output pipe
};

namespace {

// Quotes an argument the way the C runtime's command-line parser reads it back.
std::string Quote(const std::string& argument) {
  // An empty argument is quoted too, otherwise it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote: there each is doubled and one more escapes
    // the quote, so one backslash and a quote become three backslashes and a quote. Elsewhere they
    // are copied as they stand.
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string LastErrorText(const std::string& what) {
  return what + ": Windows error " + std::to_string(GetLastError());
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the object ends a child that still runs: it is killed and waited for before its
// handles are closed.
ChildProcess::~ChildProcess() {
  if (!impl_->ended) {
    Kill();
    Wait(INFINITE, nullptr);
  }
  CloseOutput();
  CloseHandle(impl_->process);
  CloseHandle(impl_->stop_event);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const SpawnOptions& options, std::string* error) {
  std::string command_line = Quote(program);
  for (const std::string& argument : arguments) command_line += " " + Quote(argument);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE output = nullptr;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  if (!options.output_path.empty()) {
    // With FILE_APPEND_DATA alone each write goes to the end of the file, and OPEN_ALWAYS keeps
    // what an earlier run left there.
    output = CreateFileA(options.output_path.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      if (error != nullptr) *error = LastErrorText(options.output_path);
      CloseHandle(input);
      return nullptr;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
  }
  HANDLE pipe_read = nullptr;
  HANDLE pipe_write = nullptr;
  if (options.output_pipe) {
    if (!CreatePipe(&pipe_read, &pipe_write, &inherit, 0)) {
      if (error != nullptr) *error = LastErrorText("CreatePipe");
      if (output != nullptr) CloseHandle(output);
      CloseHandle(input);
      return nullptr;
    }
    // Both ends were created inheritable. The child must not get the reading end, or its writes
    // would go on finding a reader after CloseOutput.
    SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0);
    // When a file and a pipe are both asked for, the pipe takes standard output and the file keeps
    // only standard error.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = pipe_write;
    startup.hStdError = output != nullptr ? output : GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr,
                                output != nullptr || pipe_write != nullptr,
                                CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                                &startup, &info);
  // The child has its own copies by now. While this process held the writing end, ReadOutput would
  // never see the pipe break when the child is gone.
  if (output != nullptr) CloseHandle(output);
  if (pipe_write != nullptr) CloseHandle(pipe_write);
  CloseHandle(input);
  if (!started) {
    if (pipe_read != nullptr) CloseHandle(pipe_read);
    if (error != nullptr) *error = LastErrorText(program);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->output = pipe_read;
  impl->process = info.hProcess;
  impl->id = info.dwProcessId;
  // The name must match the one Install in Signal.cpp builds from its own process id. The event is
  // manual-reset, so a request made before the child first looks stays set.
  const std::string name = "TavrinStopRequest-" + std::to_string(info.dwProcessId);
  impl->stop_event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::uint32_t ChildProcess::Id() const { return impl_->id; }

void ChildProcess::RequestStop() {
  if (impl_->stop_event != nullptr) SetEvent(impl_->stop_event);
}

// Does not wait: `ended` stays false until a Wait sees the process finish. A killed child reports
// exit code 1.
void ChildProcess::Kill() {
  if (!impl_->ended) TerminateProcess(impl_->process, 1);
}

// The first successful wait stores the exit code, and later calls answer from it at once. On
// false, `*exit_code` is left untouched.
bool ChildProcess::Wait(std::uint32_t ms, int* exit_code) {
  if (!impl_->ended) {
    if (WaitForSingleObject(impl_->process, ms == 0xFFFFFFFFu ? INFINITE : ms) != WAIT_OBJECT_0) {
      return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    impl_->exit_code = static_cast<int>(code);
    impl_->ended = true;
  }
  if (exit_code != nullptr) *exit_code = impl_->exit_code;
  return true;
}

// Gives the count of bytes read, 0 once the writers are gone and the pipe is drained, and -1 on
// time-out, on failure or without a pipe.
int ChildProcess::ReadOutput(char* buffer, int size, std::uint32_t ms) {
  if (impl_->output == nullptr) return -1;
  // An anonymous pipe cannot be waited on: it is peeked at until bytes are there, the writer
  // has gone, or the time is up.
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(impl_->output, nullptr, 0, nullptr, &available, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    if (available > 0) break;
    // Checked after the peek, so a time of 0 still looks once.
    if (ms != 0xFFFFFFFFu && GetTickCount64() >= deadline) return -1;
    Sleep(2);
  }
  DWORD n = 0;
  // Bytes are known to be there, so this read returns at once with what is available, up to
  // `size`.
  if (!ReadFile(impl_->output, buffer, static_cast<DWORD>(size), &n, nullptr)) {
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<int>(n);
}

// The handle is reset so that the destructor's call after an earlier one closes nothing twice.
void ChildProcess::CloseOutput() {
  if (impl_->output != nullptr) CloseHandle(impl_->output);
  impl_->output = nullptr;
}

std::string ProgramFileName(const std::string& base_name) { return base_name + ".exe"; }

}  // namespace Tavrin::plat
