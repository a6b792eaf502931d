// Package and Parameter: compact output and frames, the getter rule and its side effects,
// copies against clones, reading bad text, and the random sequence texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/Package.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

// A failed parse is reported with EXPECT, since gtest's ASSERT macros cannot be used in a function
// that returns a value; the test then goes on with whatever package holds.
Package Parsed(const std::string& text) {
  Package package;
  EXPECT_TRUE(package.Parse(text).ok) << text;
  return package;
}

// Restores the platform's random source when a test ends.
class RandomSourceTest : public ::testing::Test {
 protected:
  // The source is set through a static function and so outlives the test body, while a test's
  // lambda may refer to that body's locals. Resetting it in the destructor also covers a test that
  // left early on a failed ASSERT.
  ~RandomSourceTest() override { Package::SetRandomSourceForTesting(nullptr); }
};

TEST(PackageTest, WritesCompactJsonWithMembersInByteOrder) {
  // Byte order puts capitals before small letters and holds in nested objects too: "a" is written
  // before "b" although the input has them the other way round.
  Package package = Parsed(R"({ "Parameter": {"b": 1, "a": [true, null]},
      "NeedResponse": false, "MsgType": "Request", "Timeout": 5, "Zeta": "x\"y" })");
  EXPECT_EQ(package.ToString(),
            R"({"MsgType":"Request","NeedResponse":false,"Parameter":{"a":[true,null],"b":1},)"
            R"("Timeout":5,"Zeta":"x\"y"})");
}

TEST(PackageTest, FramesCountBytes) {
  struct Case {
    const char* text;  // nullptr: a new Package
    std::string frame;
  };
  const Case cases[] = {
      {nullptr, "\n4\nnull"},
      {"{}", "\n2\n{}"},
      {"[1,2]", "\n5\n[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "new" : c.text);
    // Parsed() takes a std::string, which must not be built from nullptr, so the new Package is
    // made apart. It holds null, hence the four-byte frame.
    Package package = c.text == nullptr ? Package() : Parsed(c.text);
    EXPECT_EQ(package.ToFramedString(), c.frame);
  }
  // Multi-byte text: the length field counts the bytes of what is written.
  Package utf8;
  utf8.Root()["K"] = "\xC3\xA4\xE2\x82\xAC";  // two characters, five bytes
  const std::string text = utf8.ToString();
  EXPECT_EQ(utf8.ToFramedString(), "\n" + std::to_string(text.size()) + "\n" + text);
  // The skeleton with two dots is 10 bytes long, what a count of characters would give; the raw
  // UTF-8 form takes 13, so a length field that counted characters would not match.
  EXPECT_GT(text.size(), std::string("{\"K\":\"..\"}").size());
}

TEST(PackageTest, GetterAddsAbsentKeyAsNull) {
  Package package = Parsed(R"({"MsgType":"Request"})");
  // Reading changes the message: both getters insert their missing key with null, so the text
  // written afterwards has two more members than the text parsed.
  EXPECT_FALSE(package.GetNeedResponse());
  EXPECT_EQ(package.GetSender(), "");
  EXPECT_EQ(package.ToString(), R"({"MsgType":"Request","NeedResponse":null,"Sender":null})");
}

TEST(PackageTest, GettersReadNumbersAndTruthValuesAsText) {
  Package package = Parsed(R"({"ErrCode":998,"Result":true,"ErrMsg":1.5,"NeedResponse":1})");
  EXPECT_EQ(package.GetErrCode(), "998");
  EXPECT_EQ(package.GetResult(), "true");
  EXPECT_EQ(package.GetErrMsg(), "1.5");
  // The number 1 counts as true here, while the string "true" in the next test reads as false.
  EXPECT_TRUE(package.GetNeedResponse());
}

TEST(PackageTest, GettersOfWrongTypesGiveEmptyAndNeverThrow) {
  const char* roots[] = {"[1,2]", "\"text\"", "7", "true",
                         (R"({"Sender":{"a":1},"Receiver":[1],"NeedResponse":"true",)"
                          R"("Parameter":"p","SessionId":{}})")};
  for (const char* text : roots) {
    SCOPED_TRACE(text);
    Package package = Parsed(text);
    // Taken before the getters run, because a getter can insert keys. A root that is no object has
    // to come through the getters and SetParameter() unchanged.
    const std::string before = package.ToString();
    EXPECT_EQ(package.GetSender(), "");
    EXPECT_EQ(package.GetReceiver(), "");
    EXPECT_EQ(package.GetSessionId(), "");
    EXPECT_FALSE(package.GetNeedResponse());
    // Null is the result for the roots that are no objects; the object root holds the string "p",
    // which is handed back as it is.
    EXPECT_TRUE(package.GetParameter().GetValue().isNull() ||
                package.GetParameter().GetValue().isString());
    package.SetParameter(Parameter());
    if (!package.Root().isObject()) {
      EXPECT_EQ(package.ToString(), before);
    }
  }
}

TEST(PackageTest, CopiesShareAndClonesDoNot) {
  Package original = Parsed(R"({"Sender":"A"})");
  // Set before copying, so that the copy shows 7 while the clone starts again at 0.
  original.SetChannelId(7);
  Package copy = original;
  Package clone = original.Clone();
  // Writes through the copy into the JSON tree it shares with the original; the clone has its own
  // tree and keeps "A".
  copy.Root()["Sender"] = "B";
  EXPECT_EQ(original.GetSender(), "B");
  EXPECT_EQ(copy.ChannelId(), 7);
  EXPECT_EQ(clone.GetSender(), "A");
  EXPECT_EQ(clone.ChannelId(), 0);
}

TEST(PackageTest, ParameterIsDeepCopiedBothWays) {
  Package package = Parsed(R"({"Parameter":{"Action":"Go"}})");
  Parameter parameter = package.GetParameter();
  parameter.Set("Action", "Changed");
  EXPECT_EQ(package.GetParameter().GetString("Action"), "Go");
  package.SetParameter(parameter);
  // SetParameter() stored its own copy, so this later change does not reach the package, just as
  // the change to "Changed" did not before the call.
  parameter.Set("Action", "Later");
  EXPECT_EQ(package.GetParameter().GetString("Action"), "Changed");
  // Setting the Parameter from the message's own shared value works too.
  Parameter shared;
  // The value must be copied before the key is added: shared is still null then, so "Self" gets
  // null. A copy taken afterwards would give {"Self":{"Self":null}}.
  shared.Set("Self", shared);
  EXPECT_EQ(shared.ToString(), R"({"Self":null})");
}

TEST(PackageTest, ParameterSwallowsTypeErrors) {
  Parameter array{Json::Value(Json::arrayValue)};
  EXPECT_EQ(array.GetString("k"), "");
  EXPECT_TRUE(array.Get("k").GetValue().isNull());
  // Setting a key on an array is dropped without an error, for a text as for a Parameter; the
  // array stays empty.
  array.Set("k", "v");
  array.Set("k", Parameter());
  EXPECT_EQ(array.ToString(), "[]");
  Parameter object{Json::Value(Json::objectValue)};
  object.Set("o", Parameter(Json::Value(Json::objectValue)));
  EXPECT_EQ(object.GetString("o"), "");  // an object is no text
  EXPECT_EQ(object.GetString("absent"), "");
  EXPECT_EQ(object.ToString(), R"({"absent":null,"o":{}})");
}

TEST(PackageTest, ParseFollowsTheReaderSettings) {
  struct Case {
    const char* text;
    bool ok;
    std::string written;  // when ok
  };
  const Case cases[] = {
      {"{} trailing text", true, "{}"},
      {"/* c */ {\"a\": 1 // c\n}", true, R"({"a":1})"},
      {R"({"a":1,"a":2})", true, R"({"a":2})"},
      {"[1, 2]", true, "[1,2]"},
      {"not json", false, ""},
      {"{'a': 1}", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a filled package, so that the check for "Old" shows that a parse replaces the
    // earlier content even when it fails.
    Package package = Parsed(R"({"Old":1})");
    const ParseResult result = package.Parse(c.text);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.errors.empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(package.ToString(), c.written);
    }
    // isObject() comes first because isMember() may only be asked of an object or null.
    EXPECT_FALSE(package.Root().isObject() && package.Root().isMember("Old"));
  }
}

TEST(PackageTest, ParseRejectsTextNestedTooDeep) {
  Package package;
  // The brackets balance, so the depth of 5000 is the one reason to refuse this text. It has to
  // come back as a failed result with an error message, not as an exception.
  const ParseResult result = package.Parse(std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.errors.empty());
}

TEST(PackageTest, ParseAndWriteFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 300; ++i) {
        Package package;
        const std::string text =
            "{\"T\":" + std::to_string(t) + ",\"I\":" + std::to_string(i) + "}";
        if (package.Parse(text).ok && package.ToString() == "{\"I\":" + std::to_string(i) +
                                                                ",\"T\":" + std::to_string(t) +
                                                                "}") {
          // Each thread writes only its own element and the vector never grows, so no lock is
          // needed; the counts are read after the joins.
          ++good[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 300));
}

TEST_F(RandomSourceTest, MapsValuesOntoSixDigits) {
  struct Case {
    std::uint32_t value;
    const char* text;
  };
  // The text is 100001 plus the value modulo 899999. 899998 gives the highest text, 999999, and
  // 899999 wraps to 100001; 4294967295 leaves 172067, which gives 272068.
  const Case cases[] = {{0, "100001"},
                        {899998, "999999"},
                        {899999, "100001"},
                        {4294967295u, "272068"},
                        {1, "100002"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Package::SetRandomSourceForTesting([&c](std::uint32_t* v) {
      *v = c.value;
      return true;
    });
    EXPECT_EQ(Package::GenSequence(), c.text);
  }
}

TEST_F(RandomSourceTest, WithoutAProviderEveryTextIs100001) {
  // Were the result false ignored, 12345 would be mapped to 112346; the expected 100001 is what
  // the value 0 gives.
  Package::SetRandomSourceForTesting([](std::uint32_t* v) {
    *v = 12345;  // a failing source leaves nothing usable behind
    return false;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Package::GenSequence(), "100001");
}

TEST_F(RandomSourceTest, PlatformProviderGivesVaryingSixDigitTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string text = Package::GenSequence();
    // The equal length makes the text comparisons below agree with numeric order, so it is
    // asserted first.
    ASSERT_EQ(text.size(), 6u);
    EXPECT_GE(text, "100001");
    EXPECT_LE(text, "999999");
    seen.insert(text);
  }
  // Random texts may repeat, so more than 10 different ones out of 20 are enough; a source stuck
  // on one value would give 1.
  EXPECT_GT(seen.size(), 10u);
}

}  // namespace
}  // namespace Tavrin::test
