/*
 * Tests the command line parser of the tools: reading options, refusing bad ones, ending early,
 * the usage text and number parsing. Most tests build the same small parser with MakeLine and feed
 * it words, with the program name put in front as in a real argv. Error texts are compared whole,
 * so rewording one means changing it here too.
 */
#include <gtest/gtest.h>

#include "tools/CommandLine.h"

namespace Tavrin::tools {
namespace {

// The second text of an option names its value; an empty one, as for "wait", makes it a flag.
// "help" is not declared here, yet the tests expect the parser to know it.
CommandLine MakeLine() {
  return CommandLine("prog", "does things",
                     {{"addr", "ADDRESS", "where"}, {"wait", "", "wait for it"}},
                     "Exit codes: 0 done\n");
}

// `words` is a copy, so the name can be inserted without changing the caller's list. The array is
// gone on return, but the literals the tests pass in live on.
bool ParseWords(CommandLine* line, std::vector<const char*> words, std::string* error) {
  words.insert(words.begin(), "prog");
  return line->Parse(static_cast<int>(words.size()), words.data(), error);
}

TEST(CommandLineTest, ReadsValuesAndFlags) {
  CommandLine line = MakeLine();
  std::string error;
  ASSERT_TRUE(ParseWords(&line, {"--addr", "tcp://127.0.0.1:1", "--wait"}, &error)) << error;
  EXPECT_EQ(line.Value("addr"), "tcp://127.0.0.1:1");
  EXPECT_TRUE(line.Has("wait"));
  EXPECT_FALSE(line.Has("help"));
  EXPECT_EQ(line.Value("name", "fallback"), "fallback");

  // Only the first "=" divides name from value, so the value keeps its own "=".
  ASSERT_TRUE(ParseWords(&line, {"--addr=sock://x=y", "--help"}, &error)) << error;
  EXPECT_EQ(line.Value("addr"), "sock://x=y");
  EXPECT_FALSE(line.Has("wait")) << "a new parse forgets the last one";
  EXPECT_TRUE(line.Has("help"));
}

TEST(CommandLineTest, RejectsWhatItDoesNotKnow) {
  struct Case {
    std::vector<const char*> words;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus (see --help)"},
      {{"--addr"}, "option --addr needs a value: --addr ADDRESS"},
      {{"--wait=yes"}, "option --wait takes no value"},
      {{"stray"}, "unexpected argument 'stray' (options start with --; see --help)"},
      {{"-w"}, "unexpected argument '-w' (options start with --; see --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CommandLine line = MakeLine();
    std::string error;
    EXPECT_FALSE(ParseWords(&line, c.words, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(CommandLineTest, AProgramEndsAtOnceOnABadCommandLineOrHelp) {
  struct Case {
    std::vector<const char*> words;
    bool goes_on;
    int exit_code;
  } cases[] = {
      {{"--addr", "x", "--wait"}, true, -1},
      {{"--bogus"}, false, kExitUsage},
      {{"--wait", "--help"}, false, kExitOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    CommandLine line = MakeLine();
    std::vector<const char*> argv = c.words;
    argv.insert(argv.begin(), "prog");
    // -1 stands for "not set": when the program goes on, the code must be left as it was. Help
    // ends it with kExitOk, even after a valid flag.
    int code = -1;
    EXPECT_EQ(line.ParseOrFinish(static_cast<int>(argv.size()), argv.data(), &code), c.goes_on);
    EXPECT_EQ(code, c.exit_code);
  }
}

TEST(CommandLineTest, UsageListsEveryOptionAndTheNotes) {
  const std::string usage = MakeLine().Usage();
  for (const char* part :
       {"prog: does things", "--addr ADDRESS", "--wait", "--help", "\nExit codes: 0 done\n"}) {
    // Looks for each part anywhere in the text, so order and layout may change freely.
    EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
  }
}

TEST(CommandLineTest, ParseNumberTakesDigitsInRangeOnly) {
  std::int64_t value = -1;
  // The upper bound is itself allowed, and 65536 is the first number refused. A sign, a leading
  // space, trailing letters and empty text fail as well.
  EXPECT_TRUE(ParseNumber("65535", 0, 65535, &value));
  EXPECT_EQ(value, 65535);
  for (const char* bad : {"", "65536", "-1", "1x", " 1", "99999999999999"}) {
    EXPECT_FALSE(ParseNumber(bad, 0, 65535, &value)) << bad;
  }
}

}  // namespace
}  // namespace Tavrin::tools
