#pragma once

// The command-line parsing and exit codes shared by pagegate-host, bus-router and bus-send.
//
// Options have the form --name or --name VALUE (also --name=VALUE); every program knows
// --help. Anything else on the command line is an error with a readable message. Not
// thread-safe; used from main only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Tavrin::tools {

// Exit codes of the programs, for scripts. Each program's --help says what each one it uses
// means for it.
enum ExitCode : int {
  kExitOk = 0,               // done; for bus-send --wait: the answer said "Success"
  kExitFailed = 1,           // a run-time failure: no answer in time, a lost connection
  kExitUsage = 2,            // bad command line, a malformed address, a name that is no route
  kExitUnreachable = 3,      // bus-send: no router; pagegate-host: the module does not load
  kExitBadMessage = 4,       // the message to send cannot be sent: not one JSON object, too large
  kExitFailureResponse = 5,  // bus-send --wait: the answer said "Failure"
  kExitInterrupted = 130,    // stopped by Ctrl-C before its work was done (128 + SIGINT)
};

struct Option {
  std::string name;        // without the leading dashes
  std::string value_name;  // empty for a flag that takes no value
  std::string help;
};

class CommandLine {
 public:
  // `notes` follow the options in the --help text: what goes together, the environment, the
  // exit codes; each line ends with a line feed.
  CommandLine(std::string program, std::string summary, std::vector<Option> options,
              std::string notes = "");

  // Reads argv[1..argc-1]. False with a message in *error on an unknown option, a missing
  // value, a value given to a flag or a stray argument.
  bool Parse(int argc, const char* const* argv, std::string* error);
  // Parse for a program's start: false when the program is to end at once with *exit_code,
  // after a bad command line (its message on stderr, after the program's name) or --help
  // (the text on stdout).
  bool ParseOrFinish(int argc, const char* const* argv, int* exit_code);

  bool Has(const std::string& name) const;
  // The option's value, or `fallback` when it was not given.
  std::string Value(const std::string& name, const std::string& fallback = "") const;

  // The --help text: summary, usage line, one line per option, the notes.
  std::string Usage() const;

 private:
  const Option* Find(const std::string& name) const;

  std::string program_;
  std::string summary_;
  std::vector<Option> options_;
  std::string notes_;
  std::map<std::string, std::string> values_;
};

// Decimal integer in [minimum, maximum], digits only; false otherwise.
bool ParseNumber(const std::string& text, std::int64_t minimum, std::int64_t maximum,
                 std::int64_t* value);

}  // namespace Tavrin::tools
