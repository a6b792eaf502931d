/*
 * Runs a RouteTable and a RouteMonitor together without sockets, the way a router would. A payload
 * goes to the monitor first; if it is not taken, the table routes it, and the monitor then turns
 * the payload and its routing outcome into traffic events for the monitoring connections. Those
 * copies are appended to the frames the table produced, so one RouteOutcome shows both what the
 * apps receive and what the monitors see. The tests pick frames by connection number, unpack them
 * and compare the records inside.
 */
#include <gtest/gtest.h>

#include "framework/transport/StringBuf.h"
#include "tools/RouteMonitor.h"
#include "tools/RouteTable.h"

namespace Tavrin::tools {
namespace {

// Passes the frame through a StringBuf as a receiving connection would, so the framing is checked
// along with the JSON. A parse failure fails the test but still returns a package. The failure
// text is cut to 200 bytes because one test here produces frames of nearly 10 MB.
Package Unframe(const std::string& frame) {
  StringBuf buffer;
  std::ostream stream(&buffer);
  stream << frame;
  Package package;
  EXPECT_TRUE(package.Parse(buffer.ExtractPacket(nullptr)).ok) << frame.substr(0, 200);
  return package;
}

// The name is pasted into the JSON text without escaping, so it must already be valid inside a
// JSON string.
std::string Registration(const std::string& name) {
  return R"({"MsgType":"Request","ReqType":"RegTrace","Receiver":"Platform","Sender":")" + name +
         R"(","Sequence":"SEQ100001","SessionId":"s","Timeout":5})";
}

// A router's routing, as bus-router does it: the monitor takes its connections' payloads, the
// table routes the others, and each routing's copies go to the monitors. Connections 1, 2, 3
// are the apps A, B, C; 8 and 9 monitor as W and V.
class RouteMonitorTest : public ::testing::Test {
 protected:
  // The apps register before any monitor exists, so their registrations produce no copies to
  // account for.
  void SetUp() override {
    for (int id : {1, 2, 3, 8, 9}) table_.Open(id);
    for (const auto& [id, name] : {std::pair{1, "A"}, {2, "B"}, {3, "C"}})
      Route(id, Registration(name));
    // A monitor's own registration gives one log line and no frames. When V joins, W is already
    // monitoring, and the empty frame list shows that W gets no copy of V's request.
    for (const auto& [id, name] : {std::pair{8, "W"}, {9, "V"}}) {
      RouteOutcome outcome = Route(id, MonitorRequest(name).ToString());
      ASSERT_EQ(outcome.log, std::vector<std::string>{"#" + std::to_string(id) +
                                                      " monitors the traffic as " + name});
      ASSERT_TRUE(outcome.frames.empty());
    }
  }

  // Take is told whether the connection still has no route, which separates a first message from
  // later ones. A payload it takes is neither routed nor copied. Observe runs after Receive
  // because it needs the outcome to say where the message went.
  RouteOutcome Route(int id, const std::string& payload) {
    RouteOutcome outcome;
    if (monitor_.Take(id, table_.RouteOf(id).empty(), payload, &outcome)) return outcome;
    outcome = table_.Receive(id, payload);
    // The lookup turns connection numbers into app names for the record. The time is a fixed text
    // so that the tests can compare whole lines.
    std::vector<RoutedFrame> copies = monitor_.Observe(
        id, payload, outcome, [this](int c) { return table_.RouteOf(c); }, "12:34:56.789");
    // Copies go behind the table's own frames, so frames.back() is a monitor's copy whenever there
    // is one; a test below relies on that.
    outcome.frames.insert(outcome.frames.end(), copies.begin(), copies.end());
    return outcome;
  }

  // The traffic records that reached the monitor connection `id`, in order.
  static std::vector<Json::Value> Records(const RouteOutcome& outcome, int id) {
    std::vector<Json::Value> records;
    for (const RoutedFrame& frame : outcome.frames) {
      // The frames for the apps and for the other monitor share the list and are passed over.
      if (frame.connection != id) continue;
      const Package event = Unframe(frame.frame);
      const Json::Value& root = event.Root();
      EXPECT_EQ(root["Sender"].asString(), "Platform");
      // This choice of name holds for connections 8 and 9 alone.
      EXPECT_EQ(root["Receiver"].asString(), id == 8 ? "W" : "V");
      EXPECT_EQ(root["ReqType"].asString(), "Event");
      EXPECT_EQ(root["Parameter"]["Action"].asString(), "Traffic");
      // The record lies two levels down: the outer "Parameter" holds the action name, the inner
      // one the record itself.
      records.push_back(root["Parameter"]["Parameter"]);
    }
    return records;
  }

  // Joins the receivers with commas: ["B","C"] gives "B,C", and an empty list, for a message that
  // went nowhere, gives "".
  static std::string To(const Json::Value& record) {
    std::string to;
    for (const Json::Value& name : record["To"]) to += (to.empty() ? "" : ",") + name.asString();
    return to;
  }

  RouteTable table_;
  RouteMonitor monitor_;
};

TEST_F(RouteMonitorTest, EachMonitorGetsWhoSentEachMessageAndWhereItWent) {
  struct Case {
    int from;  // the connection it comes on
    std::string message;
    std::vector<std::string> lines;  // "FROM>TO KIND" of each record, in order
  } cases[] = {
      {1,
       R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B","Sequence":"SEQ1"})",
       {"A>B Event"}},
      {1,
       R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"All"})",
       {"A>B,C Event"}},
      {1,
       R"({"MsgType":"Request","ReqType":"Ability","Sender":"A","Receiver":"Platform",)"
       R"("Parameter":{"Actions":{"C":{},"Platform":{"Action":"UpdateApp"}}}})",
       {"A>C,Platform Ability"}},
      // Answered by the router itself: the request went nowhere, the answer came from Platform.
      {1,
       R"({"MsgType":"Request","ReqType":"Query","Sender":"A","Receiver":"Nobody","NeedResponse":true})",
       {"A> Query", "Platform>A Response(Failure)"}},
      {2,
       R"({"MsgType":"Request","ReqType":"Query","Sender":"B","Receiver":"Platform","NeedResponse":true})",
       {"B>Platform Query", "Platform>B Response(Success)"}},
      // Messages for a monitor's name find no route.
      {2, R"({"MsgType":"Request","ReqType":"Event","Sender":"B","Receiver":"W"})", {"B> Event"}},
      {3,
       R"({"MsgType":"Response","Result":"Success","Sender":"C","Receiver":"A"})",
       {"C>A Response(Success)"}},
      {2, "not json", {"B> Unreadable"}},
  };
  // One payload can yield two records: the message itself, then the answer the router made to it.
  // The cases share one table, which works because none of them changes a route.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RouteOutcome outcome = Route(c.from, c.message);
    for (int monitor : {8, 9}) {
      std::vector<std::string> lines;
      for (const Json::Value& record : Records(outcome, monitor)) {
        // A record from A to B and C reads "A>B,C Event"; without receivers it reads "A> Query".
        lines.push_back(record["From"].asString() + ">" + To(record) + " " +
                        record["Kind"].asString());
        EXPECT_EQ(record["Time"].asString(), "12:34:56.789");
      }
      EXPECT_EQ(lines, c.lines) << "monitor #" << monitor;
    }
  }
}

TEST_F(RouteMonitorTest, TheRecordCarriesTheMessageAsItArrived) {
  const std::string message =
      R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B","Sequence":"SEQ7",)"
      R"("Parameter":{"Action":"Go\n","Parameter":[1,2]}})";
  const RouteOutcome outcome = Route(1, message);
  const std::vector<Json::Value> records = Records(outcome, 8);
  ASSERT_EQ(records.size(), 1u);
  Package expected;
  ASSERT_TRUE(expected.Parse(message).ok);
  // This compares parsed values, so the order of members and the spacing do not matter, but types
  // and the escaped line feed do.
  EXPECT_EQ(records[0]["Message"], expected.Root());
  Package event = Unframe(outcome.frames.back().frame);
  EXPECT_EQ(TrafficLine(event), "12:34:56.789 A -> B: Event " + expected.ToString());
  // A payload that does not parse is still recorded, with its text as a JSON string; hence the
  // quotes in the expected line.
  Package unreadable = Unframe(Route(2, "{oops").frames.back().frame);
  EXPECT_EQ(TrafficLine(unreadable), R"(12:34:56.789 B -> (nobody): Unreadable "{oops")");
  EXPECT_EQ(TrafficLine(expected), "") << "no traffic event";
}

TEST_F(RouteMonitorTest, AMonitorTakesNoRouteAndWhatItSendsIsDropped) {
  RouteOutcome outcome =
      Route(8, R"({"MsgType":"Request","ReqType":"Event","Sender":"W","Receiver":"B"})");
  EXPECT_TRUE(outcome.frames.empty());
  ASSERT_EQ(outcome.log.size(), 1u);
  EXPECT_NE(outcome.log[0].find("#8 (monitor W): a monitor's message is not routed"),
            std::string::npos);
  EXPECT_EQ(table_.Routes(), (std::vector<std::string>{"A", "B", "C"}));
  // A monitor that closed gets no more copies; the other goes on.
  EXPECT_TRUE(monitor_.Closed(8));
  // Closed is true just once for a monitor; the second call finds none under that number.
  EXPECT_FALSE(monitor_.Closed(8));
  outcome = Route(1, R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B"})");
  EXPECT_TRUE(Records(outcome, 8).empty());
  EXPECT_EQ(Records(outcome, 9).size(), 1u);
  // A later registration that asks to monitor is a registration like any other.
  outcome = Route(1, MonitorRequest("A2").ToString());
  // Connection 1 already holds a route, so Route passes false to Take, and the request neither
  // renames nor removes A.
  EXPECT_EQ(table_.RouteOf(1), "A");
}

TEST_F(RouteMonitorTest, AMessageTooLargeToCopyIsRecordedByItsSize) {
  // The JSON around the filler takes 82 bytes, so the message has 9999799 + 82 = 9999881 bytes.
  // That is 118 below the largest payload: it can be forwarded to B, but not wrapped whole in a
  // traffic event.
  const std::string text(9999999 - 200, 'x');
  const std::string message =
      R"({"MsgType":"Request","ReqType":"Event","Sender":"A","Receiver":"B","Parameter":")" + text +
      "\"}";
  const RouteOutcome outcome = Route(1, message);
  for (const RoutedFrame& frame : outcome.frames) {
    // The 9 bytes above the payload limit leave room for the framing.
    EXPECT_LE(frame.frame.size(), 9999999u + 9) << "every frame fits";
  }
  const std::vector<Json::Value> records = Records(outcome, 8);
  ASSERT_EQ(records.size(), 1u);
  // isNull also holds for an absent member, so the test accepts a record without "Message" as well
  // as one with null.
  EXPECT_TRUE(records[0]["Message"].isNull());
  EXPECT_EQ(records[0]["Size"].asUInt64(), message.size());
  EXPECT_EQ(To(records[0]), "B");
}

}  // namespace
}  // namespace Tavrin::tools
