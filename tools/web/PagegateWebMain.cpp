// pagegate-web: stands in for the PageGate app. Serves the console page over HTTP, takes the
// WebSocket connections of web pages, and carries each page's messages to the plugin as the
// "OnWebSocketReceive" event, with the answers, the bus messages for its name and the router's
// traffic back to the pages (see WebFront.h and docs/web-front.md).

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/Signal.h"
#include "tools/BusLink.h"
#include "tools/CommandLine.h"
#include "tools/RouteTable.h"
#include "tools/web/WebFront.h"

namespace Tavrin::tools {
namespace {

// Errors go to stderr, while the line with the listening address and the front's log go to stdout.
// A script can thus read the address without sorting out complaints.
void Say(const std::string& text) {
  std::fprintf(stderr, "pagegate-web: %s\n", text.c_str());
  std::fflush(stderr);
}

// A plain function, because WebFront::Run takes a function pointer and asks it again and again
// whether to end.
bool Stop() { return plat::StopRequested(); }

// "HOST:PORT" (the last colon parts them); false when the port is no number from 0 to 65535.
bool ParseListen(const std::string& text, WebOptions* options) {
  // For "[::1]:8080" the last colon is at index 5, which leaves "[::1]" as host and "8080" as
  // port. Text without a colon, or with nothing before it as in ":8080", is refused. `options` is
  // written only once both parts have passed.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::int64_t port = 0;
  if (!ParseNumber(text.substr(colon + 1), 0, 65535, &port)) return false;
  std::string host = text.substr(0, colon);
  // Brackets only part an IPv6 address from its port; make_address in Listen wants "::1" without
  // them. "[]" is too short to be unwrapped and stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  options->host = host;
  options->port = static_cast<std::uint16_t>(port);
  return true;
}

// Checks every option before it opens a port, so that a bad command line ends with kExitUsage and
// no side effect. Whether the host is an IP address shows only in WebFront::Listen.
int Run(int argc, char** argv) {
  CommandLine options(
      "pagegate-web",
      "the PageGate app for web pages: serves the console page and carries the pages' "
      "WebSocket messages to the plugin and its answers back",
      {{"addr", "ADDRESS", "the router's address: tcp://127.0.0.1:PORT or sock://FILE (required)"},
       {"name", "NAME", "the app name to register under (default PageGate)"},
       {"plugin", "NAME", "the plugin that receives the pages' events (default Business_PageGate)"},
       {"listen", "HOST:PORT",
        "where to serve HTTP and WebSocket (default 127.0.0.1:8080; port 0: a free one)"},
       {"answer-timeout", "SECONDS",
        "how long a page message waits for the plugin's answer before the page is told "
        "\"998\" (1 to 3600, default 5)"}},
      "It serves on loopback unless --listen names another address, joins the bus as NAME\n"
      "and, to watch the traffic, as NAME + \"Monitor\", and joins again every 500 ms while\n"
      "the router is away. Pages: WebSocket at /ws (/ws?traffic=1 with the traffic); the\n"
      "console page at /.\n"
      "\nExit codes: 0 stopped by Ctrl-C, 1 cannot catch Ctrl-C, 2 bad command line (also a\n"
      "malformed --addr, a name that is no route, a --listen that is no IP address and\n"
      "port, an --answer-timeout out of range), 3 cannot listen.\n");
  if (int code = kExitOk; !options.ParseOrFinish(argc, argv, &code)) return code;
  WebOptions web;
  std::string error;
  if (!options.Has("addr")) {
    Say("give --addr (see --help)");
    return kExitUsage;
  }
  if (!IsRouterAddress(options.Value("addr"), &error)) {
    Say("--addr is malformed: " + error);
    return kExitUsage;
  }
  web.router = options.Value("addr");
  web.name = options.Value("name", web.name);
  web.plugin = options.Value("plugin", web.plugin);
  // Runs after the defaults are filled in, so one check covers given and default names alike.
  for (const std::string* name : {&web.name, &web.plugin}) {
    if (!IsRouteName(*name)) {
      Say("'" + *name + "' is no route name: it may not be empty, \"Platform\" or \"All\"");
      return kExitUsage;
    }
  }
  if (options.Has("listen") && !ParseListen(options.Value("listen"), &web)) {
    Say("--listen needs HOST:PORT with a port from 0 to 65535, not '" + options.Value("listen") +
        "'");
    return kExitUsage;
  }
  if (options.Has("answer-timeout")) {
    std::int64_t seconds = 0;
    if (!ParseNumber(options.Value("answer-timeout"), 1, kLongestAnswerSeconds, &seconds)) {
      Say("--answer-timeout needs a number of seconds from 1 to " +
          std::to_string(kLongestAnswerSeconds) + ", not '" + options.Value("answer-timeout") +
          "'");
      return kExitUsage;
    }
    web.answer_seconds = static_cast<int>(seconds);
  }
  // Comes before Listen: a front that could not be stopped in an orderly way never opens its port.
  if (!plat::CatchStopRequests()) {
    Say("cannot catch Ctrl-C");
    return kExitFailed;
  }
  WebFront front(web);
  if (!front.Listen(&error)) {
    Say(error);
    // The exit code hangs on the wording of Listen's error: a host such as "localhost" is a usage
    // error, a port in use is kExitUnreachable. Change the phrase in both places or not at all.
    return error.find("not an IP address") != std::string::npos ? kExitUsage : kExitUnreachable;
  }
  const bool v6 = web.host.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d/\n", v6 ? "[" : "", web.host.c_str(), v6 ? "]" : "",
              static_cast<int>(front.Port()));
  std::fflush(stdout);
  // Blocks until Stop returns true; the front asks about every 100 ms.
  front.Run(&Stop);
  std::printf("pagegate-web stopped\n");
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace
}  // namespace Tavrin::tools

int main(int argc, char** argv) { return Tavrin::tools::Run(argc, argv); }
