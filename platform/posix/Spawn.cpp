// Child processes on posix: posix_spawn with the output file opened in the child, SIGINT as the
// stop request, and a polled waitpid for timed waits.

#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Clock.h"

extern char** environ;

namespace Tavrin::plat {

// `reaped` flips to true once, in Wait, and from then on `pid` must not be signalled, because the
// system may give the number to another process.
struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int exit_code = 0;
  int output = -1;  // the reading end of the output pipe
};

namespace {

// Folds both kinds of ending into one number the way shells do: an exit with 3 gives 3, a death by
// SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A child that was never waited for is killed and then reaped without a time limit, so destruction
// blocks until it has ended and no zombie stays behind.
ChildProcess::~ChildProcess() {
  if (!impl_->reaped) {
    Kill();
    int ignored = 0;
    Wait(0xFFFFFFFFu, &ignored);
  }
  CloseOutput();
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const SpawnOptions& options, std::string* error) {
  // The array only borrows the strings' characters, so `program` and `arguments` must stay
  // unchanged until posix_spawn returns. The program's name goes first as argv[0], and a null
  // pointer ends the list.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipe_ends[2] = {-1, -1};
  if (options.output_pipe) {
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
      if (error != nullptr) *error = std::string("pipe: ") + std::strerror(errno);
      posix_spawn_file_actions_destroy(&actions);
      return nullptr;
    }
    // Both pipe ends are close-on-exec, but the duplicate made on descriptor 1 is not, so the
    // child keeps just that one. Stream 2 goes to the file if a path is given and is otherwise
    // inherited.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    if (!options.output_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, options.output_path.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
  } else if (!options.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the file here.
    // Sharing one open file keeps both streams appending in sequence.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The child starts with the default handling of the stop signals even when this process
  // ignores them (as background jobs of a shell do).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // The error number comes back as the result and not through errno, which is why `result` goes to
  // strerror below.
  int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copy of the writing end has to go, or ReadOutput would never see the end of the
  // output after the child exits.
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  if (result != 0) {
    if (pipe_ends[0] >= 0) close(pipe_ends[0]);
    if (error != nullptr) *error = program + ": " + std::strerror(result);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->output = pipe_ends[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::uint32_t ChildProcess::Id() const { return static_cast<std::uint32_t>(impl_->pid); }

void ChildProcess::RequestStop() {
  if (!impl_->reaped) kill(impl_->pid, SIGINT);
}

void ChildProcess::Kill() {
  if (!impl_->reaped) kill(impl_->pid, SIGKILL);
}

// Polls every 2 ms until the child is reaped or `ms` has passed; 0xFFFFFFFF means no limit. False
// means still running, with `exit_code` untouched. Later calls return the stored code at once.
bool ChildProcess::Wait(std::uint32_t ms, int* exit_code) {
  const std::uint64_t deadline = TickCount64() + ms;
  while (!impl_->reaped) {
    int status = 0;
    pid_t result = waitpid(impl_->pid, &status, WNOHANG);
    if (result == impl_->pid) {
      impl_->reaped = true;
      impl_->exit_code = DecodeStatus(status);
      break;
    }
    // With nothing left to wait for under this pid, the child counts as ended with code -1, which
    // also stops the loop and later signals.
    if (result < 0 && errno != EINTR) {
      impl_->reaped = true;
      impl_->exit_code = -1;
      break;
    }
    // Checked after waitpid, so a wait of 0 ms still notices a child that has already ended.
    if (ms != 0xFFFFFFFFu && TickCount64() >= deadline) return false;
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (exit_code != nullptr) *exit_code = impl_->exit_code;
  return true;
}

// Returns the bytes read, 0 at the end of the output, and -1 for no pipe, a time-out or a failure
// alike. A closed writing end also wakes poll, and the read then gives the 0.
int ChildProcess::ReadOutput(char* buffer, int size, std::uint32_t ms) {
  if (impl_->output < 0) return -1;
  pollfd ready{impl_->output, POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, ms == 0xFFFFFFFFu ? -1 : static_cast<int>(ms));
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return -1;
  ssize_t n;
  do {
    n = read(impl_->output, buffer, static_cast<std::size_t>(size));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

void ChildProcess::CloseOutput() {
  if (impl_->output >= 0) close(impl_->output);
  impl_->output = -1;
}

std::string ProgramFileName(const std::string& base_name) { return base_name; }

}  // namespace Tavrin::plat
