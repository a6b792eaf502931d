/*
 * Runs the programs of an end-to-end test as child processes, each under a label that keys its
 * handle and names its log file. After a start through Launch, a test follows a program by polling
 * its log, which is read afresh each time, or by taking lines from its pipe. WaitExit notes in
 * ended_ the labels whose exit was seen, and Stats and the clean-up rely on that set. The
 * destructor stops the children and turns hangs, unexpected exit codes and sanitizer reports into
 * test failures.
 */
#include "tests/e2e/SystemRun.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "framework/transport/ChannelAddress.h"
#include "platform/Process.h"

namespace Tavrin::test {

SystemRun::SystemRun() : bin_(plat::ParentFolder(plat::ExecutablePath())) {}

SystemRun::~SystemRun() {
  // The apps and the host first, the routers when those have ended, so that no app sees its
  // router go away.
  for (bool routers : {false, true}) {
    // The whole group is asked to stop before the first wait, so its programs shut down side by
    // side. The label decides the group: "router" and "router2" both count as routers.
    for (auto& [label, child] : children_) {
      if ((label.rfind("router", 0) == 0) == routers) child->RequestStop();
    }
    for (auto& [label, child] : children_) {
      if ((label.rfind("router", 0) == 0) == routers) Reap(label, child.get());
    }
  }
}

// Failures are recorded without leaving the function, so one hanging program does not keep the
// remaining ones from being reaped.
void SystemRun::Reap(const std::string& label, plat::ChildProcess* child) const {
  int code = 0;
  const bool judged = ended_.count(label) != 0;  // the test has seen its end and its code
  if (!child->Wait(static_cast<std::uint32_t>(Scaled(5000).count()), &code)) {
    child->Kill();
    ADD_FAILURE() << label << " did not stop on request:\n" << Output(label);
  } else if (code != 0 && !judged) {
    ADD_FAILURE() << label << " exited with " << code << ":\n" << Output(label);
  }
  // A sanitizer's report in any of the programs fails the test, whatever its exit code.
  const std::string output = Output(label);
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(output.find(marker), std::string::npos) << label << ":\n" << output;
  }
}

bool SystemRun::Start(const std::string& label, const std::string& program,
                      const std::vector<std::string>& arguments) {
  return Launch(label, program, arguments, false);
}

bool SystemRun::StartPiped(const std::string& label, const std::string& program,
                           const std::vector<std::string>& arguments) {
  // A label used again must not hand out lines of its earlier program.
  piped_[label].clear();
  return Launch(label, program, arguments, true);
}

// Text from the pipe is kept and split again from its start, so asking for 2 lines and then for 3
// gives the first two again plus the third. After a timeout or a closed pipe, lines holds the
// complete lines found so far.
bool SystemRun::ReadLines(const std::string& label, std::size_t count, int ms,
                          std::vector<std::string>* lines) {
  auto found = children_.find(label);
  if (found == children_.end()) return false;
  std::string& text = piped_[label];
  const auto deadline = std::chrono::steady_clock::now() + Scaled(ms);
  for (;;) {
    lines->clear();
    std::istringstream stream(text);
    std::string line;
    // Reaching the end of the text before a newline sets eof, so an unfinished line waits for more
    // input: "a\nb" yields just "a" until the newline after b arrives.
    while (lines->size() < count && std::getline(stream, line) && !stream.eof()) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // win32 text-mode output
      lines->push_back(line);
    }
    if (lines->size() >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    char chunk[4096];
    const int n =
        found->second->ReadOutput(chunk, sizeof chunk, static_cast<std::uint32_t>(left.count()));
    if (n == 0) return false;  // the program closed its output
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
}

void SystemRun::ClosePipe(const std::string& label) {
  auto found = children_.find(label);
  if (found != children_.end()) found->second->CloseOutput();
}

bool SystemRun::Launch(const std::string& label, const std::string& program,
                       const std::vector<std::string>& arguments, bool piped) {
  plat::SpawnOptions options;
  options.output_path = plat::JoinPath(Folder(), label + ".log");
  options.output_pipe = piped;
  std::string error;
  auto child = plat::ChildProcess::Start(plat::JoinPath(bin_, plat::ProgramFileName(program)),
                                         arguments, options, &error);
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << error;
    return false;
  }
  children_[label] = std::move(child);
  return true;
}

bool SystemRun::Stop(const std::string& label, int ms, int* exit_code) {
  auto found = children_.find(label);
  if (found == children_.end()) return false;
  found->second->RequestStop();
  return WaitExit(label, ms, exit_code);
}

// True means the program ended, with whatever code; judging it is then up to the caller. After a
// timeout the label stays out of ended_, so Reap still checks the code.
bool SystemRun::WaitExit(const std::string& label, int ms, int* exit_code) {
  auto found = children_.find(label);
  if (found == children_.end()) return false;
  if (!found->second->Wait(static_cast<std::uint32_t>(Scaled(ms).count()), exit_code)) {
    return false;
  }
  ended_.insert(label);
  return true;
}

std::string SystemRun::Output(const std::string& label) const {
  std::ifstream file(plat::JoinPath(Folder(), label + ".log"), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool SystemRun::WaitForOutput(const std::string& label, const std::string& text, int ms,
                              int times) const {
  // The count covers the log from its start, so waiting for a repeat needs times to include the
  // earlier occurrences.
  return WaitUntil([&] { return Occurrences(Output(label), text) >= times; }, ms);
}

std::vector<Json::Value> SystemRun::Messages(const std::string& label) const {
  // bus-send prints each message on a line of its own into a file (indented over several
  // lines and followed by an empty line with --format pretty); its own remarks go to the same
  // file on lines that start with "bus-send:".
  std::vector<Json::Value> messages;
  std::istringstream lines(Output(label));
  std::string line;
  std::string text;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // win32 text-mode output
    if (line.rfind("bus-send:", 0) == 0) continue;
    Json::Value value;
    std::string errors;
    // A line is tried alone only while no block is being gathered: {"a":1} parses at once, while a
    // lone { fails and opens a block that grows until an empty line.
    if (text.empty() && !line.empty() &&
        reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      messages.push_back(value);
      continue;
    }
    if (!line.empty()) {
      text += line + "\n";
      continue;
    }
    if (text.empty()) continue;
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      messages.push_back(value);
    }
    text.clear();
  }
  // A block not yet closed by its empty line is left out, so a message still being written is not
  // reported.
  return messages;
}

std::string SystemRun::AddressFile() const { return plat::JoinPath(Folder(), "router.address"); }

std::string SystemRun::StartRouter(const std::string& label, int port) {
  if (!Start(label, "bus-router",
             {"--port", std::to_string(port), "--address-file", AddressFile()})) {
    return std::string();
  }
  std::string address;
  WaitUntil(
      [&] {
        // Routers started here share one address file, which may still hold an earlier router's
        // address; it counts once this router's own log shows it too.
        address = ReadFirstWord(AddressFile());
        return ParseAddress(address).kind == 1 && WaitForOutput(label, address, 0);
      },
      10000);
  return address;
}

bool SystemRun::Stats(const std::string& label, plat::ProcessStats* stats) const {
  auto found = children_.find(label);
  // The system may reuse the id of an ended process, so a label whose exit was seen is not
  // queried.
  return found != children_.end() && ended_.count(label) == 0 &&
         plat::ReadProcessStats(found->second->Id(), stats);
}

bool SystemRun::StartWatcher(const std::string& label, const std::string& name,
                             const std::string& address, const std::string& router) {
  // The registration is looked for in the router's log, so router is a label while address is what
  // the watcher connects to.
  return Start(label, "bus-send", {"--addr", address, "--name", name, "--listen"}) &&
         WaitForRegistration(router, name);
}

int SystemRun::Registrations(const std::string& label, const std::string& name) const {
  // "#3 registered as NAME", then the end of the line or the router's remarks in brackets.
  const std::string part = "registered as " + name;
  std::istringstream lines(Output(label));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // win32 text-mode output
    const std::size_t at = line.find(part);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + part.size());
    // The name must end at a space or the line's end: for "App", the line "registered as App2"
    // leaves "2" and is not counted.
    if ((rest.empty() || rest[0] == ' ') && rest.find("not a RegTrace") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

bool SystemRun::WaitForRegistration(const std::string& label, const std::string& name, int ms,
                                    int times) const {
  return WaitUntil([&] { return Registrations(label, name) >= times; }, ms);
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace Tavrin::test
