/*
 * Turns a program's arguments into a map from option name to text, checked against a table of
 * options that also yields the help text. ParseOrFinish runs Parse, deals with a bad command line
 * or --help itself, and returns true only when the program should go on. Has and Value then read
 * the map that the last Parse filled; ParseNumber checks numeric texts separately.
 */
#include "tools/CommandLine.h"

#include <cstdio>
#include <sstream>
#include <utility>

namespace Tavrin::tools {

CommandLine::CommandLine(std::string program, std::string summary, std::vector<Option> options,
                         std::string notes)
    : program_(std::move(program)),
      summary_(std::move(summary)),
      options_(std::move(options)),
      notes_(std::move(notes)) {
  // Added to the table like the caller's options, so Find accepts it and Usage lists it last.
  options_.push_back({"help", "", "show this text and exit"});
}

const Option* CommandLine::Find(const std::string& name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool CommandLine::Parse(int argc, const char* const* argv, std::string* error) {
  values_.clear();
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      *error = "unexpected argument '" + word + "' (options start with --; see --help)";
      return false;
    }
    std::string name = word.substr(2);
    std::string value;
    bool inline_value = false;
    // Splits at the first '=' only: --file=a=b gives the name "file" and the value "a=b".
    if (std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      inline_value = true;
    }
    const Option* option = Find(name);
    if (option == nullptr) {
      *error = "unknown option --" + name + " (see --help)";
      return false;
    }
    if (option->value_name.empty()) {
      if (inline_value) {
        *error = "option --" + name + " takes no value";
        return false;
      }
    } else if (!inline_value) {
      if (i + 1 >= argc) {
        *error = "option --" + name + " needs a value: --" + name + " " + option->value_name;
        return false;
      }
      // The next word is taken as it stands, even if it starts with "--".
      value = argv[++i];
    }
    // A repeated option keeps its last value; a flag is stored with an empty text, which is enough
    // for Has.
    values_[name] = value;
  }
  return true;
}

bool CommandLine::ParseOrFinish(int argc, const char* const* argv, int* exit_code) {
  std::string error;
  if (!Parse(argc, argv, &error)) {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), error.c_str());
    std::fflush(stderr);
    *exit_code = kExitUsage;
    return false;
  }
  // Reached only if the whole line parsed, so an unknown option beside --help is still a usage
  // error.
  if (Has("help")) {
    std::fputs(Usage().c_str(), stdout);
    *exit_code = kExitOk;
    return false;
  }
  return true;
}

bool CommandLine::Has(const std::string& name) const { return values_.count(name) != 0; }

std::string CommandLine::Value(const std::string& name, const std::string& fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

std::string CommandLine::Usage() const {
  std::ostringstream out;
  out << program_ << ": " << summary_ << "\n\nUsage: " << program_ << " [options]\n\nOptions:\n";
  for (const Option& option : options_) {
    std::string left = "  --" + option.name;
    if (!option.value_name.empty()) left += " " + option.value_name;
    // Help texts start at column 28: "  --port PORT" has 13 characters and gets 15 spaces, while a
    // left part of 28 or more puts its help on the next line.
    if (left.size() < 28)
      left.append(28 - left.size(), ' ');
    else
      left += "\n" + std::string(28, ' ');
    out << left << option.help << "\n";
  }
  if (!notes_.empty()) out << "\n" << notes_;
  return out.str();
}

bool ParseNumber(const std::string& text, std::int64_t minimum, std::int64_t maximum,
                 std::int64_t* value) {
  // Twelve digits fit in 64 bits, so the sum below cannot overflow; leading zeros count towards
  // the twelve.
  if (text.empty() || text.size() > 12) return false;
  std::int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result < minimum || result > maximum) return false;
  *value = result;
  return true;
}

}  // namespace Tavrin::tools
