#include "platform/Console.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace Tavrin::plat {

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool OutputClosed() {
  // The writing end of a pipe whose readers are gone polls as an error.
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&output, 1, 0) != 1) return false;
  return (output.revents & (POLLERR | POLLHUP)) != 0;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace Tavrin::plat
