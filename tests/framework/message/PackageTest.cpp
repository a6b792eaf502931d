// Package and Parameter: compact output and frames, the getter rule and its side effects,
// copies against clones, reading bad text, and the random sequence texts.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/message/Package.h"
#include "framework/message/PackageCodec.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

// Checks Package, Parameter and the codec mostly by comparison: with JsonCpp's own reader and
// writer, with a fresh Package that reads the same text, or with a deep copy put to the same use.
// Most tests start from Parsed, which reads a text and reports a failed read without stopping the
// test. Copies of a Package share one root, and getters add absent members as null, so the order
// of reads and writes matters to the texts compared. The last tests replace the process-wide
// random source or the way its provider is acquired, and must put the platform's back.
Package Parsed(const std::string& text) {
  Package package;
  EXPECT_TRUE(package.Parse(text).ok) << text;
  return package;
}

// Restores the platform's random source when a test ends.
class RandomSourceTest : public ::testing::Test {
 protected:
  // A destructor also runs when an ASSERT leaves the test body early. The source must not stay
  // set, because a test's lambda may refer to variables that are gone by then.
  ~RandomSourceTest() override { Package::SetRandomSourceForTesting(nullptr); }
};

TEST(PackageTest, WritesCompactJsonWithMembersInByteOrder) {
  Package package = Parsed(R"({ "Parameter": {"b": 1, "a": [true, null]},
      "NeedResponse": false, "MsgType": "Request", "Timeout": 5, "Zeta": "x\"y" })");
  EXPECT_EQ(package.ToString(),
            R"({"MsgType":"Request","NeedResponse":false,"Parameter":{"a":[true,null],"b":1},)"
            R"("Timeout":5,"Zeta":"x\"y"})");
}

// The text Package writes is JsonCpp's compact writer's, byte for byte, whatever the value.
TEST(PackageTest, WritesWhatJsonCppsCompactWriterWrites) {
  // An empty indentation makes JsonCpp write on one line, which is the form Package has to match.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // The limits of the integer types, negative zero, very large and small fractions, and the values
  // JSON has no number for: the places where a writer of its own would most easily differ from
  // JsonCpp.
  std::vector<Json::Value> values = {Json::Value(),
                                     Json::Value(true),
                                     Json::Value(false),
                                     Json::Value(0),
                                     Json::Value(Json::Int64(INT64_MIN)),
                                     Json::Value(Json::Int64(INT64_MAX)),
                                     Json::Value(Json::UInt64(UINT64_MAX)),
                                     Json::Value(-0.0),
                                     Json::Value(0.1),
                                     Json::Value(1.0),
                                     Json::Value(1e300),
                                     Json::Value(-2.5e-300),
                                     Json::Value(123456789.125),
                                     Json::Value(std::numeric_limits<double>::quiet_NaN()),
                                     Json::Value(std::numeric_limits<double>::infinity()),
                                     Json::Value(""),
                                     Json::Value(Json::arrayValue),
                                     Json::Value(Json::objectValue)};
  // Every byte on its own, inside a string and inside a member name; and a NUL inside both.
  for (int byte = 0; byte < 256; ++byte) {
    // The count constructor keeps byte 0, where a C string would end at it. The letters around the
    // byte put it in the middle of the text, so bytes from 128 up are broken UTF-8 here.
    const std::string text = "a" + std::string(1, static_cast<char>(byte)) + "z";
    values.emplace_back(text);
    Json::Value object(Json::objectValue);
    object[text] = 1;
    values.push_back(object);
  }
  // The length is given because construction from the literal alone would stop at the NUL and
  // leave "x".
  const std::string with_nul("x\0y", 3);
  Json::Value nul_object(Json::objectValue);
  nul_object[with_nul] = with_nul;
  values.push_back(nul_object);
  // Valid sequences of two, three and four bytes, then 0xFF, which is never valid in UTF-8, and a
  // lead byte cut off by the end of the text.
  values.emplace_back("\xC3\xA4\xE2\x82\xAC \xF0\x9F\x98\x80 \xFF\xC3");
  // Nesting, and arrays long enough for JsonCpp to take its multi-line path.
  Json::Value nested(Json::objectValue);
  nested["b"]["c"] = Json::Value(Json::arrayValue);
  nested["b"]["d"] = Json::Value(Json::objectValue);
  nested["a"].append(1);
  nested["a"].append("two");
  nested["a"].append(Json::Value(Json::objectValue));
  nested["a"].append(Json::Value(Json::arrayValue));
  for (int i = 0; i < 40; ++i) nested["long"].append("element " + std::to_string(i));
  for (int i = 0; i < 40; ++i) nested["many"].append(i);
  // Puts objects with empty containers inside an array, next to the arrays of texts and numbers
  // above.
  nested["objects"].append(nested["b"]);
  values.push_back(nested);
  // Comments are JsonCpp's to write.
  Json::Value commented(Json::objectValue);
  commented["k"] = 1;
  commented["k"].setComment(std::string("// note"), Json::commentAfterOnSameLine);
  commented.setComment(std::string("/* head */"), Json::commentBefore);
  values.push_back(commented);

  for (const Json::Value& value : values) {
    // The expected text comes from JsonCpp at run time rather than from a literal, so the test
    // holds for the JsonCpp that is linked in.
    const std::string expected = Json::writeString(builder, value);
    Package package;
    package.Root() = value;
    EXPECT_EQ(package.ToString(), expected);
    EXPECT_EQ(Parameter(value).ToString(), expected);
  }
}

TEST(PackageTest, FramesCountBytes) {
  struct Case {
    const char* text;  // nullptr: a new Package
    std::string frame;
  };
  // A frame is a newline, the length in decimal, a newline and the text. A new Package has a null
  // root, so its text is "null" and its length 4.
  const Case cases[] = {
      {nullptr, "\n4\nnull"},
      {"{}", "\n2\n{}"},
      {"[1,2]", "\n5\n[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "new" : c.text);
    Package package = c.text == nullptr ? Package() : Parsed(c.text);
    EXPECT_EQ(package.ToFramedString(), c.frame);
  }
  // Multi-byte text: the length field counts the bytes of what is written.
  Package utf8;
  utf8.Root()["K"] = "\xC3\xA4\xE2\x82\xAC";  // two characters, five bytes
  const std::string text = utf8.ToString();
  EXPECT_EQ(utf8.ToFramedString(), "\n" + std::to_string(text.size()) + "\n" + text);
  // The two dots stand for one byte per character, 10 bytes in all. The writer escapes both
  // characters as six bytes each, which makes 20, so a length counted in characters of the
  // original text would be wrong.
  EXPECT_GT(text.size(), std::string("{\"K\":\"..\"}").size());
}

TEST(PackageTest, GetterAddsAbsentKeyAsNull) {
  Package package = Parsed(R"({"MsgType":"Request"})");
  // Reading NeedResponse gives false and leaves "NeedResponse":null behind, and GetSender does the
  // same for "Sender". Code that reads a message before it writes or compares it must expect these
  // members.
  EXPECT_FALSE(package.GetNeedResponse());
  EXPECT_EQ(package.GetSender(), "");
  EXPECT_EQ(package.ToString(), R"({"MsgType":"Request","NeedResponse":null,"Sender":null})");
}

TEST(PackageTest, GettersReadNumbersAndTruthValuesAsText) {
  // Each member has a type other than the one its getter returns: a number, a truth value and a
  // fraction read as text, and the number 1 read as a truth value.
  Package package = Parsed(R"({"ErrCode":998,"Result":true,"ErrMsg":1.5,"NeedResponse":1})");
  EXPECT_EQ(package.GetErrCode(), "998");
  EXPECT_EQ(package.GetResult(), "true");
  EXPECT_EQ(package.GetErrMsg(), "1.5");
  EXPECT_TRUE(package.GetNeedResponse());
}

// PeekText gives what the getter gives, but leaves an absent member absent.
TEST(PackageTest, PeekTextReadsAsTheGetterWithoutAddingTheMember) {
  Package package = Parsed(R"({"A":"text","B":7,"C":true,"D":null,"E":{"x":1},"F":[1]})");
  const struct {
    const char* key;
    bool present;
    const char* text;
  } cases[] = {{"A", true, "text"}, {"B", true, "7"}, {"C", true, "true"}, {"D", true, ""},
               {"E", true, ""},     {"F", true, ""},  {"G", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The text is filled beforehand to show that PeekText overwrites it even when the member is
    // absent, as with "G", or has no text form, as with "E" and "F".
    std::string text = "left over";
    EXPECT_EQ(package.PeekText(c.key, &text), c.present);
    EXPECT_EQ(text, c.text);
  }
  // The root still has A to F; a getter asked for "G" would have made it seven.
  EXPECT_EQ(package.Root().size(), 6u);
  std::string text;
  // A root that is no object has no members, so both an array and the null of a new Package give
  // false.
  EXPECT_FALSE(Parsed("[1]").PeekText("A", &text));
  EXPECT_FALSE(Package().PeekText("A", &text));
}

// A Package read again is read over the message before it: whatever that one held, the root
// comes out as a fresh Package reads the text, with the same result.
TEST(PackageTest, ParseOverAnEarlierMessageReadsAsIntoAFreshPackage) {
  const char kRequest[] =
      R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"A",)"
      R"("Parameter":{"Func":"F","Param":{"Mode":"scan"}}},"Receiver":"All","Timeout":5})";
  // Each pair covers one way in which the later message can differ from the tree already there:
  // fewer, more, reordered or repeated members, another type, or a text that is no JSON. In each
  // of them a leftover of the earlier message would show.
  const struct {
    const char* earlier;
    const char* text;
  } cases[] = {
      {kRequest, R"({"MsgType":"Request","NeedResponse":false,"Parameter":{"Action":"B",)"
                 R"("Parameter":{"Func":"G","Param":{"Mode":"x"}}},"Receiver":"Me","Timeout":9})"},
      {kRequest, R"({"MsgType":"Request","Parameter":{"Action":"A"},"Timeout":5})"},  // fewer
      {R"({"MsgType":"Request"})", kRequest},                                         // more
      {kRequest, R"({"MsgType":{"a":1},"NeedResponse":[1,{"b":2}],"Parameter":"flat"})"},
      {R"({"Parameter":[1,2],"Timeout":{"s":5}})", R"({"Parameter":{"a":1},"Timeout":5})"},
      {kRequest, R"({"Timeout":5,"MsgType":"Request"})"},  // out of order
      {R"({"a":1,"b":2})", R"({"a":3,"a":4})"},            // repeated, one left
      {R"({"a":1,"b":2})", R"({"b":3,"a":4,"b":5})"},      // repeated, out of order
      {R"({"a":1,"c":3})", R"({"a":2,"b":2,"c":4})"},      // a new one between
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":3})"},      // one between left out
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3}})"},      // a nested one fewer
      {R"({"a":{"x":1}})", R"({"a":{}})"},                 // emptied
      {R"({"a":1})", "{}"},
      {R"({"a":1})", "[1,{\"a\":2}]"},  // no object
      {R"({"a":1})", "\"text\""},
      {R"({"a":1})", R"({ "a" : 2 , "b" : 3 })"},  // spaces
      {R"({"a":1})", R"({"a":"\u0041"})"},         // JsonCpp's to read
      {R"({"a":1})", R"({"a":1.5,"b":2})"},
      {R"({"a":1})", R"({"a":)"},  // no JSON
      {R"({"a":1})", "/* c */ {\"a\": 2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.earlier) + " then " + c.text);
    Package fresh;
    const ParseResult expected = fresh.Parse(c.text);
    Package package = Parsed(c.earlier);
    const ParseResult result = package.Parse(c.text);
    EXPECT_EQ(result.ok, expected.ok);
    // The compact flag and the errors must not depend on the earlier message either, so they are
    // compared along with the value.
    EXPECT_EQ(result.compact, expected.compact);
    EXPECT_EQ(result.errors, expected.errors);
    EXPECT_TRUE(package.Root() == fresh.Root());
    EXPECT_EQ(package.ToString(), fresh.ToString());
  }
  // Left by the getters, by the module's own writes and by a comment.
  Package package = Parsed(R"({"a":{"x":1}})");
  (void)package.GetSender();  // "Sender": null, which the text below lacks
  // The null "Sender" left by the getter must go, although the new text has the same shape as the
  // first one.
  ASSERT_TRUE(package.Parse(R"({"a":{"x":2}})").ok);
  EXPECT_EQ(package.ToString(), R"({"a":{"x":2}})");
  package.Root()["a"].setComment(std::string("// note"), Json::commentBefore);
  // A comment hangs on the member that is reused, so replacing just its value would keep the
  // comment and write it out again.
  ASSERT_TRUE(package.Parse(R"({"a":{"x":3}})").ok);
  EXPECT_FALSE(package.Root()["a"].hasComment(Json::commentBefore));
  EXPECT_EQ(package.ToString(), R"({"a":{"x":3}})");
}

// A message of the same shape as the one before it reuses the earlier one's members.
TEST(PackageTest, ParseOverAMessageOfTheSameShapeKeepsItsMembers) {
  Package package = Parsed(R"({"Parameter":{"Func":"F","Param":{"Mode":"scan"}},"Sender":"A"})");
  // These point into the tree that the next Parse works on. Afterwards they are compared as
  // addresses and not read through, so the check is sound even if the members were replaced.
  const Json::Value* parameter = &package.Root()["Parameter"];
  const Json::Value* param = &package.Root()["Parameter"]["Param"];
  ASSERT_TRUE(package.Parse(R"({"Parameter":{"Func":"G","Param":{"Mode":"x"}},"Sender":"B"})").ok);
  EXPECT_EQ(&package.Root()["Parameter"], parameter);
  EXPECT_EQ(&package.Root()["Parameter"]["Param"], param);
  EXPECT_EQ(package.ToString(), R"({"Parameter":{"Func":"G","Param":{"Mode":"x"}},"Sender":"B"})");
}

TEST(PackageTest, GettersOfWrongTypesGiveEmptyAndNeverThrow) {
  // The first four roots are no objects at all. The last one is an object whose members each have
  // a type their getter cannot use.
  const char* roots[] = {"[1,2]", "\"text\"", "7", "true",
                         (R"({"Sender":{"a":1},"Receiver":[1],"NeedResponse":"true",)"
                          R"("Parameter":"p","SessionId":{}})")};
  for (const char* text : roots) {
    SCOPED_TRACE(text);
    Package package = Parsed(text);
    const std::string before = package.ToString();
    EXPECT_EQ(package.GetSender(), "");
    EXPECT_EQ(package.GetReceiver(), "");
    EXPECT_EQ(package.GetSessionId(), "");
    // The text "true" does not count as true, although the truth value true and the number 1 do.
    EXPECT_FALSE(package.GetNeedResponse());
    // Null comes from the roots that are no objects, and the text from "Parameter":"p", which is
    // handed over as it stands.
    EXPECT_TRUE(package.GetParameter().GetValue().isNull() ||
                package.GetParameter().GetValue().isString());
    package.SetParameter(Parameter());
    // On a root that is no object neither the getters nor SetParameter may change anything. An
    // object root does change, since SetParameter replaces "p" with null, so it is left out.
    if (!package.Root().isObject()) {
      EXPECT_EQ(package.ToString(), before);
    }
  }
}

TEST(PackageTest, CopiesShareAndClonesDoNot) {
  Package original = Parsed(R"({"Sender":"A"})");
  original.SetChannelId(7);
  Package copy = original;
  Package clone = original.Clone();
  // Written through the copy and read through the original: both hold one root, while the clone
  // made before the write keeps "A".
  copy.Root()["Sender"] = "B";
  EXPECT_EQ(original.GetSender(), "B");
  EXPECT_EQ(copy.ChannelId(), 7);
  EXPECT_EQ(clone.GetSender(), "A");
  // The channel id goes along with a copy but not with a clone, which starts at 0.
  EXPECT_EQ(clone.ChannelId(), 0);
}

TEST(PackageTest, CloneWithoutLeavesOutOnlyThatMember) {
  struct Case {
    const char* text;
    const char* clone;
  };
  // The name must match in full and at the top level: "Param", "Parameters" and a "Parameter"
  // inside "x" or inside an array stay. A member that is null is left out like any other.
  const Case cases[] = {
      {R"({"Param":1,"Parameter":{"a":[1]},"Parameters":2,"x":{"Parameter":3}})",
       R"({"Param":1,"Parameters":2,"x":{"Parameter":3}})"},
      {R"({"Param":1})", R"({"Param":1})"},
      {R"({"Parameter":null})", "{}"},
      {R"([{"Parameter":1}])", R"([{"Parameter":1}])"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Package original = Parsed(c.text);
    const std::string before = original.ToString();
    Package clone = original.CloneWithout("Parameter");
    EXPECT_EQ(clone.ToString(), c.clone);
    EXPECT_EQ(original.ToString(), before);
    // The write shows that the clone's members are not shared with the original. It is limited to
    // objects because JsonCpp throws when an array is indexed by name.
    if (clone.Root().isObject()) clone.Root()["Param"] = "changed";
    EXPECT_EQ(original.ToString(), before);
  }
}

TEST(PackageTest, ParameterIsDeepCopiedBothWays) {
  Package package = Parsed(R"({"Parameter":{"Action":"Go"}})");
  Parameter parameter = package.GetParameter();
  // GetParameter gave a copy, so this write must not reach the message; the write after
  // SetParameter below checks the other direction.
  parameter.Set("Action", "Changed");
  EXPECT_EQ(package.GetParameter().GetString("Action"), "Go");
  package.SetParameter(parameter);
  parameter.Set("Action", "Later");
  EXPECT_EQ(package.GetParameter().GetString("Action"), "Changed");
  // Setting the Parameter from the message's own shared value works too.
  Parameter shared;
  // The value is copied before the member is added, so Self holds the null that was there and not
  // an object that contains itself.
  shared.Set("Self", shared);
  EXPECT_EQ(shared.ToString(), R"({"Self":null})");
}

TEST(PackageTest, ParameterSwallowsTypeErrors) {
  Parameter array{Json::Value(Json::arrayValue)};
  // JsonCpp throws when an array is asked for a member by name. Parameter turns that into an empty
  // text, a null Parameter or a write without effect, so the array is still empty at the end.
  EXPECT_EQ(array.GetString("k"), "");
  EXPECT_TRUE(array.Get("k").GetValue().isNull());
  array.Set("k", "v");
  array.Set("k", Parameter());
  EXPECT_EQ(array.ToString(), "[]");
  Parameter object{Json::Value(Json::objectValue)};
  object.Set("o", Parameter(Json::Value(Json::objectValue)));
  EXPECT_EQ(object.GetString("o"), "");  // an object is no text
  EXPECT_EQ(object.GetString("absent"), "");
  // Asking for "absent" has added it as null, just as a Package getter does.
  EXPECT_EQ(object.ToString(), R"({"absent":null,"o":{}})");
}

// A view of the "Parameter" member does what a deep copy of it does, whatever is done with it,
// and the message stays as it was.
TEST(PackageTest, AParameterViewActsAsADeepCopy) {
  struct Case {
    // Names the use in the trace when a comparison fails.
    const char* name;
    std::function<std::string(const Parameter&)> use;  // what the use gives back
  };
  const Case cases[] = {
      {"reads", [](const Parameter& p) { return p.GetString("Func") + p.ToString(); }},
      {"reads an absent member",
       [](const Parameter& p) { return p.GetString("Absent") + p.ToString(); }},
      {"reads a member of a member",
       [](const Parameter& p) { return p.Get("Param").GetString("Mode"); }},
      {"gets an absent member", [](const Parameter& p) { return p.Get("Absent").ToString(); }},
      {"writes",
       [](const Parameter& p) {
         // The copy shares its value with p, so the text of p returned below shows the write.
         Parameter copy = p;
         copy.Set("Func", "changed");
         return p.ToString();
       }},
      {"writes a member got before",
       [](const Parameter& p) {
         Parameter copy = p;
         // Got before the member is replaced. Both texts are returned, so the test sees whether
         // param still reads the old member or the new one.
         const Parameter param = copy.Get("Param");
         copy.Set("Param", "changed");
         return param.ToString() + copy.ToString();
       }},
      {"writes into a member it got",
       [](const Parameter& p) {
         Parameter param = p.Get("Param");
         param.Set("Mode", "changed");
         // The text of p tells whether a write into a member that was got reaches the Parameter it
         // came from; a view has to agree with a deep copy on this.
         return param.ToString() + p.ToString();
       }},
      {"sets a member to itself",
       [](const Parameter& p) {
         Parameter copy = p;
         // A value stored into itself must be copied first, or the write would run into its own
         // source.
         copy.Set("Self", copy);
         return copy.ToString();
       }},
      {"writes the value",
       [](const Parameter& p) {
         // Value() gives a writable reference even from a const Parameter. A view must therefore
         // come apart from the message before it hands the reference out, or the write would land
         // in the message.
         Json::Value& value = p.Value();
         // An array cannot take a member by name and would throw, so it is passed over; null
         // becomes an object on the write.
         if (value.isObject() || value.isNull()) value["Func"] = 1;
         return p.ToString();
       }},
      {"takes the value",
       [](const Parameter& p) {
         Parameter copy = p;
         return copy.TakeValue().toStyledString() + copy.ToString();
       }},
      {"reads through a type error",
       [](const Parameter& p) {
         // In the first message Func is a text, so asking it for the member "k" is a type error
         // that has to be swallowed.
         const Parameter func = p.Get("Func");
         return func.GetString("k") + func.Get("k").ToString() + func.ToString();
       }},
  };
  // Parameter as an object, as null, absent and as an array.
  const std::string texts[] = {
      R"({"Parameter":{"Func":"SCAN","Param":{"Mode":"scan"}},"Sender":"Web"})",
      R"({"Parameter":null})",
      R"({"Sender":"Web"})",
      R"({"Parameter":[1]})",
  };
  for (const std::string& text : texts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(text + ": " + c.name);
      // Two messages are read from the same text, one for each way, because a use may change what
      // it is given.
      Package copied = Parsed(text);
      Package viewed = Parsed(text);
      const std::string expected = c.use(copied.GetParameter());
      EXPECT_EQ(c.use(viewed.ViewParameter()), expected);
      // Compares the messages as well as the results: a write that leaks through the view, or a
      // "Parameter" added by one way and not by the other, would show here.
      EXPECT_EQ(viewed.ToString(), copied.ToString());
    }
  }
}

TEST(PackageTest, AParameterViewSharesItsWritesAndOutlivesTheMessage) {
  // Both are declared outside the block so that they are still there when the Package is
  // destroyed.
  Parameter view;
  Parameter param;
  {
    Package package = Parsed(R"({"Parameter":{"Func":"SCAN","Param":{"Mode":"scan"}}})");
    view = package.ViewParameter();
    param = view.Get("Param");
    Parameter copy = view;
    // Writes through a copy of the view: the view sees the new Func, while the message still reads
    // "SCAN".
    copy.Set("Func", "changed");
    EXPECT_EQ(view.GetString("Func"), "changed");
    EXPECT_EQ(package.GetParameter().GetString("Func"), "SCAN");
  }
  // The message is gone; what the views read is kept alive by them.
  EXPECT_EQ(param.ToString(), R"({"Mode":"scan"})");
  // The change made through the copy and the untouched Param are both there, so the view holds a
  // complete value of its own.
  EXPECT_EQ(view.ToString(), R"({"Func":"changed","Param":{"Mode":"scan"}})");
}

// Writing members over a compact text gives what writing them over the message read from it
// gives; a text that is not compact is refused.
TEST(PackageTest, WriteOverACompactTextWritesWhatTheMessageWouldWrite) {
  // The brace inside the text "}" must not be taken for the end of an object, and the empty object
  // has no member before which or after which to insert.
  const std::string texts[] = {
      R"({"MsgType":"Request","Parameter":{"A":[1,{"b":"}"}]},"Receiver":"X","Sender":"Y"})",
      R"({"MsgType":"Request","NeedResponse":true,"Sequence":"S1","Timeout":5})",
      R"({"A":null,"Z":[]})",
      R"({"Sender":"Y"})",
      "{}",
  };
  // The names fall before, between, after and on those of the texts. "0" sorts ahead of every name
  // used here and "~" behind them, which tries both ends; values that replace a member also change
  // its type.
  const std::string overs[] = {
      "{}",
      R"({"MsgType":"Response","Receiver":"Y","Sender":"X"})",
      R"({"0":1,"Parameter":{"Done":true},"Result":"Success","~":"last"})",
      R"({"ErrMsg":"a \"quoted\" text","Parameter":null,"Result":"Failure"})",
      R"({"A":1.5,"Sender":"Y","Sequence":["S2"],"Z":{}})",
  };
  for (const std::string& text : texts) {
    for (const std::string& over_text : overs) {
      SCOPED_TRACE(text + " + " + over_text);
      // WriteOver takes compact text only, so this makes sure that the input meets the condition
      // before the result is judged.
      ASSERT_TRUE(Parsed(text).Parse(text).compact);
      const Package over = Parsed(over_text);
      Package expected = Parsed(text);
      for (const std::string& name : over.Root().getMemberNames()) {
        // Builds the expectation the slow way, member by member on the parsed message. A member
        // named in both takes the new value, and the rest stay.
        expected.Root()[name] = over.Root()[name];
      }
      std::string written;
      ASSERT_TRUE(codec::WriteOver(text, over.Root(), &written));
      EXPECT_EQ(written, expected.ToString());
    }
  }
  // Each is cut short, not an object, or not in compact form. A space and an escape are enough for
  // a refusal, even though the text is valid JSON.
  const std::string refused[] = {
      "",
      "{",
      "[1]",
      R"({"a":1} )",
      R"({"a":1)",
      "{ }",
      R"({"a":"\""})",
      R"({"a":[1})",
      R"({"a":1,})",
      R"(null)",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    std::string written;
    // Nothing is to be written over, so a refusal can only be due to the text.
    EXPECT_FALSE(codec::WriteOver(text, Json::Value(Json::objectValue), &written));
  }
}

TEST(PackageTest, ParseFollowsTheReaderSettings) {
  struct Case {
    const char* text;
    bool ok;
    std::string written;  // when ok
  };
  // Text after the value is ignored, comments are accepted and a repeated name keeps its last
  // value, whereas single quotes and an empty text are errors.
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
    // Starts with a member that none of the texts has. It must be gone afterwards, whether the
    // read succeeds or fails.
    Package package = Parsed(R"({"Old":1})");
    const ParseResult result = package.Parse(c.text);
    EXPECT_EQ(result.ok, c.ok);
    // Errors are given exactly when the read fails, so a caller may go by either.
    EXPECT_EQ(result.errors.empty(), c.ok);
    if (c.ok) {
      EXPECT_EQ(package.ToString(), c.written);
    }
    EXPECT_FALSE(package.Root().isObject() && package.Root().isMember("Old"));
  }
}

// Whatever the text, Package reads the value JsonCpp's reader (with Package's settings) reads,
// down to the type of every number, or fails where it fails, with its message.
TEST(PackageTest, ParseReadsWhatJsonCppsReaderReads) {
  Json::CharReaderBuilder builder;
  // Comments are read over but not kept, so they do not turn up again when the value is written.
  builder["collectComments"] = false;
  // newCharReader hands its reader over to the caller, who has to delete it.
  const std::unique_ptr<Json::CharReader> jsoncpp(builder.newCharReader());
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  std::vector<std::string> texts = {
      R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"A",)"
      R"("Parameter":{"Func":"F","Param":{"Mode":"scan"}}},"Timeout":5})",
      " \t\r\n{ \"a\" : [ 1 , -2 , true , false , null , \"\" , { } , [ ] ] } \n",
      R"({"a":1,"a":{"b":2},"a":[3]})",
      R"({"Sender":"a","Sender":{"Func":2},"Sender":"b"})",
      R"({"":0})",
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "7",
      "-7",
      "007",
      "-01",
      "-",
      "--1",
      "+1",
      "1.5",
      "1e3",
      "1E3",
      "-2.5e-3",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "9223372036854775807",
      "-9223372036854775808",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "[1.]",
      "[.5]",
      "{} trailing",
      "12abc",
      "\"a\"b",
      "truex",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{,}",
      "[,]",
      "[1,]",
      "{\"a\":1,}",
      "[1,,2]",
      "{\"a\":}",
      "{\"a\"}",
      "{1:2}",
      "{'a':1}",
      "tru",
      "nul",
      "fals",
      "[",
      "{",
      "[1",
      "{\"a\":1",
      "\"open",
      "",
      " ",
      "]",
      "}",
      ",",
      "\xEF\xBB\xBF{\"bom\":1}",
      "/* c */ {\"a\": 1 // c\n}",
      "{\"a\":1 /* c */}",
      R"({"esc":"a\"b\\c\/d\b\f\n\r\t\u00e4\ud83d\ude00"})",
      R"(["\x"])",
      R"(["\u12"])",
      std::string("[\"raw\x01\x1F\x7F\x80\xFF\"]"),
      std::string("{\"n\xC3\xA4me\":\"\xE2\x82\xAC\"}"),
      std::string("[\"nul\0inside\"]", 15),
      std::string("{\"a\":1}\0{", 9),
      "[NaN]",
      "[Infinity]",
      "[-Infinity]",
      "\v1",
      "\f{}"};
  // JsonCpp's reader has a default nesting limit of 1000, so the last two depths lie right at it.
  for (const int depth : {63, 64, 65, 66, 1000, 1001}) {
    texts.push_back(std::string(static_cast<std::size_t>(depth), '[') +
                    std::string(static_cast<std::size_t>(depth), ']'));
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    // The objects are nested around a number, the arrays above around nothing, so the two reach
    // the reader's limit at different depths.
    texts.push_back(objects + "1" + std::string(static_cast<std::size_t>(depth), '}'));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Json::Value expected;
    std::string expected_errors;
    bool expected_ok = false;
    try {
      // When the reader throws, expected_ok keeps its false, and the exception's text is what
      // Package has to report as its errors.
      expected_ok =
          jsoncpp->parse(text.data(), text.data() + text.size(), &expected, &expected_errors);
    } catch (const std::exception& e) {
      expected_errors = e.what();  // nested past the reader's limit
    }
    Package package = Parsed(R"({"Old":1})");
    const ParseResult result = package.Parse(text);
    // An ASSERT, because the branches below compare things that mean nothing if the two readers
    // disagree on success.
    ASSERT_EQ(result.ok, expected_ok);
    if (expected_ok) {
      EXPECT_TRUE(package.Root() == expected);  // types too: 1 as int, not uint or real
      EXPECT_EQ(package.ToString(), Json::writeString(compact, expected));
      // Checked in one direction only: compact promises that the text equals the output, but a
      // text that equals it may still be reported as not compact.
      if (result.compact) {
        EXPECT_EQ(package.ToString(), text);
      }
    } else {
      EXPECT_FALSE(result.compact);
      EXPECT_EQ(result.errors, expected_errors);
    }
  }
}

// Parse tells when the text is what ToString() writes, byte for byte, so that a reader may
// use the text in its place; anything in a form of the text's own is not.
TEST(PackageTest, ParseTellsWhenTheTextIsItsCompactForm) {
  // The flag leans to false. An escaped backslash, 1.5 and a number of 19 digits would be written
  // just as they stand, yet they are not reported as compact, while an 18-digit number is. Members
  // must be in byte order, with "a" before "ab".
  const struct {
    const char* text;
    bool compact;
  } cases[] = {
      {R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"A","Parameter":)"
       R"({"Func":"F","Param":{"Mode":"scan"}}},"Receiver":"All","Sequence":"S","Timeout":5})",
       true},
      {R"({"":0,"a":[1,-2,true,false,null,"",{},[]],"ab":{"b":"x y"},"b":-7})", true},
      {"{}", true},
      {"[]", true},
      {"null", true},
      {"-123456789012345678", true},
      {R"({ "a":1})", false},           // a space
      {"{\"a\":1}\n", false},           // after the value
      {R"({"a":1} trailing)", false},   // text JsonCpp ignores
      {R"({"b":1,"a":2})", false},      // members out of order
      {R"({"ab":1,"a":2})", false},     // the shorter name comes first
      {R"({"a":1,"a":2})", false},      // a repeated member: one is written
      {R"({"a":[1, 2]})", false},       // a space in an array
      {R"({"a":-0})", false},           // written 0
      {R"({"a":"\u0041"})", false},     // an escape
      {R"({"a":"\\"})", false},         // an escape the writer writes alike
      {"{\"a\":\"\xc3\xa9\"}", false},  // bytes the writer escapes
      {"{\"a\":\"\x01\"}", false},      // a control byte
      {"{\"\xc3\xa9\":1}", false},      // also in a name
      {R"({"a":1.5})", false},          // a fraction: JsonCpp's reader
      {R"({"a":1234567890123456789})", false},
      {R"({"a":1,})", false},  // JsonCpp's to judge
      {R"({"a":1}//c)", false},
      {R"({"a")", false},  // no JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Package package;
    const ParseResult result = package.Parse(c.text);
    EXPECT_EQ(result.compact, c.compact);
    if (result.compact) {
      // This is what a reader relies on when it uses the received text in place of ToString(), so
      // a wrong true would be the harmful mistake.
      EXPECT_EQ(package.ToString(), c.text);
    }
  }
}

TEST(PackageTest, ParseRejectsTextNestedTooDeep) {
  Package package;
  // Five times as deep as the reader's default limit. The failure has to come back as a result
  // with errors, not as an exception.
  const ParseResult result = package.Parse(std::string(5000, '[') + std::string(5000, ']'));
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.errors.empty());
}

TEST(PackageTest, ParseAndWriteFromManyThreads) {
  std::vector<std::thread> threads;
  // One slot for each thread. The vector is not resized while they run, so the threads need no
  // lock.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while the threads are
    // running.
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 300; ++i) {
        Package package;
        const std::string text =
            "{\"T\":" + std::to_string(t) + ",\"I\":" + std::to_string(i) + "}";
        if (package.Parse(text).ok && package.ToString() == "{\"I\":" + std::to_string(i) +
                                                                ",\"T\":" + std::to_string(t) +
                                                                "}") {
          ++good[t];
        }
      }
    });
  }
  // The counts may be read only after the join, which makes the other threads' writes visible
  // here.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 300));
}

TEST_F(RandomSourceTest, MapsValuesOntoSixDigits) {
  struct Case {
    std::uint32_t value;
    const char* text;
  };
  // A value is reduced modulo 899999 and 100001 is added, which gives 100001 to 999999. So 899999
  // wraps round to 100001, and 4294967295 leaves 172067, which becomes 272068.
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
  // The false returned here outweighs the value that was stored. Were 12345 used all the same, the
  // text would be 112346.
  Package::SetRandomSourceForTesting([](std::uint32_t* v) {
    *v = 12345;  // a failing source leaves nothing usable behind
    return false;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Package::GenSequence(), "100001");
}

// The named key container cannot be had (an account without a loaded profile, a restricted
// token): a verify-only provider serves, the texts still vary, and the container is not asked
// for at every draw. Without any provider the texts are "100001", and each draw tries again.
TEST(RandomProviderTest, WithoutTheKeyContainerAVerifyOnlyProviderServesAndIsKept) {
  using Context = plat::RandomProvider::Context;
  struct Case {
    const char* name;
    bool verify_only_works;
    std::vector<Context> asked;  // for three draws
  };
  // When verify-only works, the first draw asks for both contexts and the next two ask for
  // nothing, as the provider is kept. When none works, the first draw asks twice and each later
  // one asks once more for verify-only, which makes four requests with the container named just
  // once.
  const Case cases[] = {
      {"verify-only works", true, {Context::kNamedContainer, Context::kVerifyOnly}},
      {"none works",
       false,
       {Context::kNamedContainer, Context::kVerifyOnly, Context::kVerifyOnly,
        Context::kVerifyOnly}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Context> asked;
    // The second case expects the named container to be asked for again, so changing this function
    // must also make the class forget the provider and the refusal of the case before.
    Package::SetProviderAcquireForTesting(
        [&](Context context, const plat::RandomProvider::Diagnostic& diagnostic)
            -> std::unique_ptr<plat::RandomProvider> {
          asked.push_back(context);
          if (context == Context::kNamedContainer || !c.verify_only_works) return nullptr;
          // The provider that serves is the platform's real one, so the texts drawn below are
          // random.
          return plat::RandomProvider::Acquire(diagnostic, context);
        });
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) seen.insert(Package::GenSequence());
    // The lambda refers to this pass's variables, so it is taken out before they go.
    Package::SetProviderAcquireForTesting(nullptr);
    EXPECT_EQ(asked, c.asked);
    if (c.verify_only_works) {
      // A working provider could by chance draw this text too, but with 899999 possible texts that
      // is next to impossible in three draws.
      EXPECT_EQ(seen.count("100001"), 0u);
      EXPECT_GT(seen.size(), 1u);
    } else {
      EXPECT_EQ(seen, std::set<std::string>{"100001"});
    }
  }
}

// Sets no source of its own and so draws from the platform.
TEST_F(RandomSourceTest, PlatformProviderGivesVaryingSixDigitTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string text = Package::GenSequence();
    // The length has to be certain first: texts are compared byte by byte, which agrees with the
    // order of the numbers only when they have the same number of digits.
    ASSERT_EQ(text.size(), 6u);
    EXPECT_GE(text, "100001");
    EXPECT_LE(text, "999999");
    seen.insert(text);
  }
  // Twenty draws could repeat a text by chance, so more than ten different ones are asked for
  // rather than twenty.
  EXPECT_GT(seen.size(), 10u);
}

}  // namespace
}  // namespace Tavrin::test
