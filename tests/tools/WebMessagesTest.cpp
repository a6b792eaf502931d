/*
 * Checks the translation between the JSON a web page exchanges and the packages of the bus.
 * ReadWebMessage admits a page's text, WebEvent wraps it as a request to an app, and AnswerFor,
 * TimeoutAnswer and TrafficForPage shape what goes back to the page. Results are compared as
 * compact text with members in name order, so an added or missing member fails the test.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/web/WebMessages.h"

namespace Tavrin::tools {
namespace {

TEST(WebMessagesTest, APageMessageIsExactlyOneJsonObject) {
  struct Case {
    std::string text;
    const char* error;  // a part of the error; nullptr: accepted
  } cases[] = {
      {R"({"Func":"UPDATE-APP","Param":{"Version":"2"}})", nullptr},
      {"  {}\n", nullptr},
      {"{\"Func\":\"A\",\"Func\":\"B\"}", nullptr},  // the last member counts, as on the bus
      {"", "not JSON"},
      {"Func=X", "not JSON"},
      {R"({"Func":"A"} {"Func":"B"})", "not JSON"},
      {R"({"Func":"A"} // note)", "not JSON"},
      {R"({"Func":"A",})", "not JSON"},
      {std::string(3000, '[') + std::string(3000, ']'), "not JSON"},
      {R"([{"Func":"A"}])", "not a JSON object"},
      {"7", "not a JSON object"},
      {"null", "not a JSON object"},
  };
  // The 3000 nested brackets are well-formed JSON but too deep for the parser; that must come back
  // as an ordinary error like the others.
  for (const Case& c : cases) {
    // Cut to 60 characters because the nested case is 6000 long.
    SCOPED_TRACE(c.text.substr(0, 60));
    Json::Value message;
    std::string error;
    const bool ok = ReadWebMessage(c.text, &message, &error);
    EXPECT_EQ(ok, c.error == nullptr) << error;
    if (c.error == nullptr) {
      EXPECT_TRUE(message.isObject());
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // JsonCpp spreads its parse errors over several lines, so they have to be joined before they
      // are reported.
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    }
  }
}

TEST(WebMessagesTest, TheEventCarriesTheMessageAsThePluginServesIt) {
  Json::Value message;
  std::string error;
  ASSERT_TRUE(
      ReadWebMessage(R"({"Func":"PLIMSA-SAVE-ROOM","Param":{"Room":"R-1"}})", &message, &error));
  // The page's object is placed unchanged under the inner "Parameter", and "NeedResponse" is set
  // so that the app's answer can be passed back to the page.
  const Package event = WebEvent("PageGate", "Business_PageGate", "S1", "SEQ123456", message, 60);
  EXPECT_EQ(
      event.ToString(),
      R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"OnWebSocketReceive",)"
      R"("Parameter":{"Func":"PLIMSA-SAVE-ROOM","Param":{"Room":"R-1"}}},)"
      R"("Receiver":"Business_PageGate","ReqType":"Event","Sender":"PageGate",)"
      R"("Sequence":"SEQ123456","SessionId":"S1","Timeout":60})");
}

TEST(WebMessagesTest, AnswersSayTheOutcomeAndWhichCommandTheyAnswer) {
  Json::Value func(Json::objectValue);
  func["Func"] = "UPDATE-APP";
  Package success;
  ASSERT_TRUE(success
                  .Parse(R"({"MsgType":"Response","Result":"Success","Sequence":"SEQ1",)"
                         R"("Parameter":null})")
                  .ok);
  // "Func" is taken from the page's own message, as the bus response does not carry it. The null
  // "Parameter" is left out.
  EXPECT_EQ(Compact(AnswerFor(success, func)),
            R"({"Func":"UPDATE-APP","Result":"Success","Sequence":"SEQ1","Type":"Answer"})");
  Package failure;
  ASSERT_TRUE(failure
                  .Parse(R"({"MsgType":"Response","Result":"Failure","Sequence":"SEQ2",)"
                         R"("ErrCode":"999","ErrMsg":"No route to [Business_PageGate]"})")
                  .ok);
  // Without a page message to refer to, the answer has no "Func" rather than a null one.
  EXPECT_EQ(Compact(AnswerFor(failure, Json::Value())),
            R"({"ErrCode":"999","ErrMsg":"No route to [Business_PageGate]","Result":"Failure",)"
            R"("Sequence":"SEQ2","Type":"Answer"})");
  // No response exists here, so the sequence is passed in and the error is made up on the spot,
  // with code 998 instead of the 999 of a missing route.
  EXPECT_EQ(Compact(TimeoutAnswer("SEQ3", func)),
            R"({"ErrCode":"998","ErrMsg":"Response timeout.","Func":"UPDATE-APP",)"
            R"("Result":"Failure","Sequence":"SEQ3","Type":"Answer"})");
  Package traffic;
  ASSERT_TRUE(
      traffic.Parse(R"({"Parameter":{"Action":"Traffic","Parameter":{"From":"A","To":[]}}})").ok);
  EXPECT_EQ(Compact(TrafficForPage(traffic.Root())), R"({"From":"A","To":[],"Type":"Traffic"})");
  // A package that is no traffic event gives null, which tells the caller that there is nothing to
  // show.
  EXPECT_TRUE(TrafficForPage(success.Root()).isNull());
}

}  // namespace
}  // namespace Tavrin::tools
