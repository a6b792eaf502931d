/*
 * Feeds payloads straight into a RouteTable and checks the RouteOutcome that comes back: the
 * frames to write with their connections, the log lines, and whether to close the connection. A
 * connection's first message registers its name, later ones are routed by their "Receiver", and
 * Closed gives the route up or hands it back to an earlier holder. Most tests start from A, B and
 * C on connections 1, 2 and 3. Log texts are compared literally, so rewording a log line in the
 * table means changing the tests too.
 */
#include <gtest/gtest.h>

#include "framework/transport/StringBuf.h"
#include "tools/RouteTable.h"

namespace Tavrin::tools {
namespace {

// The payload of a frame the table wants written.
Package Unframe(const std::string& frame) {
  // The StringBuf strips the framing, so a malformed frame shows up as a payload that does not
  // parse.
  StringBuf buffer;
  std::ostream stream(&buffer);
  stream << frame;
  Package package;
  EXPECT_TRUE(package.Parse(buffer.ExtractPacket(nullptr)).ok) << frame;
  return package;
}

// The name goes in unescaped. The test of control characters uses this to pass a JSON escape
// inside a name.
std::string Registration(const std::string& name, bool need_response = false) {
  return R"({"MsgType":"Request","ReqType":"RegTrace","Receiver":"Platform","Sender":")" + name +
         R"(","Sequence":"SEQ100001","SessionId":"s","Timeout":5)" +
         (need_response ? R"(,"NeedResponse":true})" : "}");
}

class RouteTableTest : public ::testing::Test {
 protected:
  // Connections 1, 2, 3 registered as A, B, C.
  void SetUp() override {
    // The numbers follow the order of the names, and the tests below use them as literals.
    int id = 1;
    for (const char* name : {"A", "B", "C"}) {
      table_.Open(id);
      RouteOutcome outcome = table_.Receive(id, Registration(name));
      ASSERT_TRUE(outcome.frames.empty());
      // Comparing the whole vector also proves that a registration logs exactly one line.
      ASSERT_EQ(outcome.log,
                std::vector<std::string>{"#" + std::to_string(id) + " registered as " + name});
      ++id;
    }
  }

  // Keeps the order and any repeats of the frames, so comparing with a list also catches a message
  // delivered twice.
  std::vector<int> Targets(const RouteOutcome& outcome) {
    std::vector<int> targets;
    for (const RoutedFrame& frame : outcome.frames) targets.push_back(frame.connection);
    return targets;
  }

  RouteTable table_;
};

// The cases pin down the edges of routing: "All" leaves out the sender, a message to oneself is
// delivered, names are case-sensitive ("b" does not reach B), and a response without a route is
// dropped even if it asks for an answer.
TEST_F(RouteTableTest, RoutesByReceiver) {
  struct Case {
    const char* message;
    std::vector<int> targets;
    const char* log_part;
  } cases[] = {
      {R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B","Sequence":"SEQ1"})",
       {2},
       "A -> B: Event SEQ1 {"},
      {R"({"MsgType":"Response","Result":"Success","Sender":"B","Receiver":"A"})",
       {1},
       "B -> A: Response(Success)"},
      {R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"All"})",
       {2, 3},
       "[to B, C]"},
      {R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"A"})", {1}, "A -> A"},
      {R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"b"})",
       {},
       "[no route; dropped]"},
      {R"({"MsgType":"Response","Sender":"A","Receiver":"Gone","NeedResponse":true})",
       {},
       "[no route; dropped]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case arrives on connection 1, including the one whose "Sender" is B. Its log line
    // begins with "B -> A", so the log names the sender given in the message, not the name of the
    // connection.
    RouteOutcome outcome = table_.Receive(1, c.message);
    EXPECT_EQ(Targets(outcome), c.targets);
    ASSERT_EQ(outcome.log.size(), 1u);
    EXPECT_NE(outcome.log[0].find(c.log_part), std::string::npos) << outcome.log[0];
    EXPECT_FALSE(outcome.close);
    for (const RoutedFrame& frame : outcome.frames) {
      Package expected;
      ASSERT_TRUE(expected.Parse(c.message).ok);
      // Both sides are parsed and written out again, so this proves equal content rather than
      // equal bytes.
      EXPECT_EQ(Unframe(frame.frame).ToString(), expected.ToString()) << "forwarded unchanged";
    }
  }
}

// Without this answer the requester would wait for its time-out. The answer swaps sender and
// receiver, so it seems to come from "Nobody", and keeps "Sequence" and "SessionId" so that B can
// match it to its request.
TEST_F(RouteTableTest, AnswersARequestToNobodyThatAsksWithFailure) {
  RouteOutcome outcome = table_.Receive(
      2, R"({"MsgType":"Request","ReqType":"Query","Sender":"B","Receiver":"Nobody",)"
         R"("NeedResponse":true,"Sequence":"SEQ7","SessionId":"S7","Parameter":{"x":1}})");
  ASSERT_EQ(Targets(outcome), std::vector<int>{2});
  Package answer = Unframe(outcome.frames[0].frame);
  EXPECT_EQ(answer.ToString(),
            R"({"ErrCode":"999","ErrMsg":"No route to [Nobody]","MsgType":"Response",)"
            R"("NeedResponse":true,"Parameter":null,"Receiver":"B","ReqType":"Query",)"
            R"("Result":"Failure","Sender":"Nobody","Sequence":"SEQ7","SessionId":"S7"})");
  EXPECT_NE(outcome.log[0].find("[no route; answered Failure]"), std::string::npos);
}

// The keys under "Actions" name the receivers. The Platform entry is just logged, C gets a copy of
// the message with "Receiver" rewritten to "C", and Z, which has no route, is noted in the log.
// The notes share one log line.
TEST_F(RouteTableTest, AbilityForPlatformIsLoggedAndForwardedToTheNamedRoutes) {
  RouteOutcome outcome = table_.Receive(
      1, R"({"MsgType":"Request","ReqType":"Ability","Sender":"A","Receiver":"Platform",)"
         R"("NeedResponse":true,"Parameter":{"Actions":{"Platform":{"Action":"UpdateApp"},)"
         R"("C":{"Action":"Go"},"Z":{}}}})");
  ASSERT_EQ(Targets(outcome), std::vector<int>{3}) << "C only; the apps answer, not the router";
  Package forwarded = Unframe(outcome.frames[0].frame);
  EXPECT_EQ(forwarded.GetReceiver(), "C");
  EXPECT_EQ(forwarded.GetSender(), "A");
  ASSERT_EQ(outcome.log.size(), 1u);
  const std::string& line = outcome.log[0];
  EXPECT_NE(line.find(R"([Platform entry: {"Action":"UpdateApp"}])"), std::string::npos) << line;
  EXPECT_NE(line.find("[forwarded to C]"), std::string::npos) << line;
  EXPECT_NE(line.find("[no route for entry Z]"), std::string::npos) << line;
}

// The counterpart to the test above: here the Ability request has no entry for another app, so the
// router has to answer itself. It does so for requests that set "NeedResponse"; a response is not
// answered even when it carries that member, which keeps answers from causing further answers.
TEST_F(RouteTableTest, RouterAnswersWhatItAloneHandles) {
  struct Case {
    const char* message;
    std::size_t answers;
  } cases[] = {
      {R"({"MsgType":"Request","ReqType":"Ability","Sender":"A","Receiver":"Platform","NeedResponse":true,)"
       R"("Parameter":{"Actions":{"Platform":{"Action":"UpdateApp"}}}})",
       1},
      {R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"Platform","NeedResponse":true})",
       1},
      {R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"Platform"})", 0},
      {R"({"MsgType":"Response","Sender":"A","Receiver":"Platform","NeedResponse":true})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RouteOutcome outcome = table_.Receive(1, c.message);
    ASSERT_EQ(outcome.frames.size(), c.answers);
    // With no answer expected there is no frame to unpack, so these checks would read past the end
    // of the list.
    if (c.answers == 1) {
      Package answer = Unframe(outcome.frames[0].frame);
      EXPECT_EQ(outcome.frames[0].connection, 1);
      EXPECT_EQ(answer.GetResult(), "Success");
      EXPECT_EQ(answer.GetReceiver(), "A");
      EXPECT_EQ(answer.GetSender(), "Platform");
    }
  }
}

// A name may be registered again from another connection, for example by an app that restarts
// before its old connection has ended. The newest registration gets the messages.
TEST_F(RouteTableTest, LaterRegistrationTakesTheRouteOver) {
  table_.Open(4);
  RouteOutcome outcome = table_.Receive(4, Registration("B", true));
  EXPECT_EQ(outcome.log[0], "#4 registered as B (takes over from #2)");
  ASSERT_EQ(Targets(outcome), std::vector<int>{4}) << "a registration that asks is answered";
  EXPECT_EQ(Unframe(outcome.frames[0].frame).GetResult(), "Success");

  const char* to_b = R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B"})";
  EXPECT_EQ(Targets(table_.Receive(1, to_b)), std::vector<int>{4});
  // The replaced connection closing leaves the new route alone; the new one closing ends it.
  EXPECT_EQ(table_.Closed(2).log[0], "#2 closed (B)");
  // Connection 2 was no longer the holder, so its end must not remove the route that 4 now has.
  EXPECT_EQ(Targets(table_.Receive(1, to_b)), std::vector<int>{4});
  // Connection 2 has already closed, so there is no earlier holder to fall back to, and the line
  // names no successor.
  EXPECT_EQ(table_.Closed(4).log[0], "#4 closed (B)");
  EXPECT_TRUE(table_.Receive(1, to_b).frames.empty());
  EXPECT_EQ(table_.Routes(), (std::vector<std::string>{"A", "C"}));
}

// When the connection that holds a route ends, the route goes back to the newest earlier
// connection of that name that is still open, and so on down to the first.
TEST_F(RouteTableTest, RouteFallsBackToTheNewestEarlierConnectionStillOpen) {
  // B is now claimed by 2, 4, 5 and 6 in that order, with 6 holding the route.
  for (int id : {4, 5, 6}) {
    table_.Open(id);
    table_.Receive(id, Registration("B"));
  }
  const char* to_b = R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B"})";
  struct Step {
    int closes;
    std::string line;
    std::vector<int> targets;  // where a message to B goes afterwards
  } steps[] = {
      {5, "#5 closed (B)", {6}},  // not the holder: the route stays
      {6, "#6 closed (B); B goes to #4 again", {4}},
      {4, "#4 closed (B); B goes to #2 again", {2}},
      {2, "#2 closed (B)", {}},
  };
  // The steps build on each other, so their order matters. After 5 closes, 2, 4 and 6 remain; when
  // 6 closes, the route skips the closed 5 and goes to 4, then to 2, and at last to nobody.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(table_.Closed(step.closes).log, std::vector<std::string>{step.line});
    EXPECT_EQ(Targets(table_.Receive(1, to_b)), step.targets);
  }
  EXPECT_EQ(table_.Routes(), (std::vector<std::string>{"A", "C"}));
  // A name registered again after it had no route starts afresh.
  table_.Open(7);
  // The line lacks "takes over", which shows that no trace of the earlier holders is left.
  EXPECT_EQ(table_.Receive(7, Registration("B")).log[0], "#7 registered as B");
}

// Long messages are quoted in part, with their size; a table made to quote them whole does.
TEST(RouteTableLogTest, LongMessagesAreShortenedInTheLog) {
  // The filler must be longer than kLogMessageLimit, or the first pass would have nothing to
  // shorten.
  const std::string filler(5000, 'x');
  const std::string message =
      R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"Z","Parameter":")" +
      filler + "\"}";
  // A limit of 0 means no limit, so the second pass expects the whole filler and no size note.
  for (std::size_t limit : {kLogMessageLimit, std::size_t{0}}) {
    SCOPED_TRACE(limit);
    RouteTable table(limit);
    table.Open(1);
    table.Receive(1, Registration("A"));
    const std::vector<std::string> log = table.Receive(1, message).log;
    ASSERT_EQ(log.size(), 1u);
    const std::string& line = log[0];
    if (limit == 0) {
      EXPECT_NE(line.find(filler), std::string::npos);
      EXPECT_EQ(line.find("bytes in all"), std::string::npos);
      continue;
    }
    // The 200 bytes on top leave room for the names before the quoted message and the notes after
    // it.
    EXPECT_LT(line.size(), limit + 200) << line.substr(0, 200);
    // The size is that of the whole message, not of the part left out.
    const std::string marker = "...[" + std::to_string(message.size()) + " bytes in all]";
    EXPECT_NE(line.find(marker + "  [no route; dropped]"), std::string::npos)
        << line.substr(0, 200);
  }
  // A cut never splits a UTF-8 character.
  EXPECT_EQ(ShortenForLog("ab\u20ac", 3), "ab...[5 bytes in all]");
  // A text exactly as long as the limit is not cut. In the check above, the euro sign takes bytes
  // 3 to 5, so a cut at 3 would keep one byte of it; the cut moves back to 2 instead.
  EXPECT_EQ(ShortenForLog("abc", 3), "abc");
  EXPECT_EQ(ShortenForLog("abcd", 0), "abcd");
}

// A first message must be an object whose "Sender" is a non-empty string. "All" and "Platform" are
// refused as well, since they have a meaning of their own as receivers and an app of that name
// could not be addressed.
TEST_F(RouteTableTest, FirstMessageThatCannotRegisterClosesTheConnection) {
  for (const char* first : {"not json", "[1]", R"({"MsgType":"Request"})", R"({"Sender":""})",
                            R"({"Sender":7})", R"({"Sender":"All"})", R"({"Sender":"Platform"})"}) {
    SCOPED_TRACE(first);
    table_.Open(9);
    RouteOutcome outcome = table_.Receive(9, first);
    EXPECT_TRUE(outcome.close);
    EXPECT_TRUE(outcome.frames.empty());
    EXPECT_NE(outcome.log[0].find("#9 rejected"), std::string::npos);
    // The outcome merely asks for the connection to be closed; the caller reports the end with
    // Closed. Doing so here lets number 9 start afresh in the next case.
    table_.Closed(9);
  }
  EXPECT_EQ(table_.Routes(), (std::vector<std::string>{"A", "B", "C"}));
}

// Once registered, a connection survives a bad message. The name in the log comes from the
// registration, since the payload yields none.
TEST_F(RouteTableTest, UnreadableMessageAfterRegistrationIsDropped) {
  RouteOutcome outcome = table_.Receive(1, "{oops");
  EXPECT_FALSE(outcome.close);
  EXPECT_TRUE(outcome.frames.empty());
  EXPECT_EQ(outcome.log[0], "A: unreadable message dropped: {oops");
}

TEST_F(RouteTableTest, ControlCharactersOfAMessageAreEscapedInTheLog) {
  struct Case {
    int connection;
    std::string payload;
    std::string line;  // the log line, or its beginning
  } cases[] = {
      {9, "not\njson\r\x01\t!",
       R"(#9 rejected: its first message names no "Sender": not\njson\r\x01\t!)"},
      {1, "{oops\n\x7f", R"(A: unreadable message dropped: {oops\n\x7f)"},
      {10, Registration(R"(D\nE)"), R"(#10 registered as D\nE)"},
      {1,
       R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B","Sequence":"S\u0007"})",
       R"(A -> B: Event S\x07 {)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Connections 9 and 10 were not announced with Open; Receive still treats their payload as a
    // first message.
    RouteOutcome outcome = table_.Receive(c.connection, c.payload);
    ASSERT_EQ(outcome.log.size(), 1u);
    // Just the beginning is compared, because the quoted message follows in the last case.
    EXPECT_EQ(outcome.log[0].substr(0, c.line.size()), c.line) << outcome.log[0];
  }
}

// Reading an absent member through JsonCpp's non-const operator[] inserts it as null, so a
// careless read for the log would change the forwarded message. With neither "MsgType" nor
// "ReqType", the log says "Message".
TEST_F(RouteTableTest, ForwardedMessagesGainNoMembers) {
  // The log line reads members; the message passed on must stay as it came.
  RouteOutcome outcome = table_.Receive(1, R"({"Sender":"A","Receiver":"B"})");
  ASSERT_EQ(outcome.frames.size(), 1u);
  EXPECT_EQ(Unframe(outcome.frames[0].frame).ToString(), R"({"Receiver":"B","Sender":"A"})");
  EXPECT_NE(outcome.log[0].find("A -> B: Message"), std::string::npos) << outcome.log[0];
}

}  // namespace
}  // namespace Tavrin::tools
