// A peer that sends what no router should: junk, frames at and past the length limit, NUL
// bytes, frames cut off by a lost connection, text that is not JSON or nests without end,
// roots that are not objects and members of the wrong type. After each, the module must still
// run and answer the next sound request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fault/HostProcess.h"
#include "tests/support/FakeRouter.h"

namespace Tavrin::test {
namespace {

// One row of the table. The bytes go out exactly as written, so an entry that wants valid framing
// must call Frame itself.
struct BadInput {
  const char* name;
  // A std::string carries its own length, so NUL bytes inside an entry are sent like the rest.
  std::string bytes;
  bool reconnect;  // the router closes the connection after the bytes
};

// A request that needs no answer, padded to exactly `size` bytes of JSON.
std::string PaddedRequest(std::size_t size) {
  const std::string head =
      R"({"MsgType":"Request","NeedResponse":false,"Parameter":{"Action":"OnWebSocketReceive",)"
      R"("Parameter":{"Func":"WHITEBOARD_SCAN_ACTIVATE","Pad":")";
  const std::string tail =
      R"("}},"Receiver":"Business_PageGate","ReqType":"Event","Sender":"PageGate"})";
  // The subtraction is unsigned, so `size` must be at least the length of head plus tail; a
  // smaller one would wrap round to a huge count of padding.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The entries run in this order against one host, and mostly on one connection, so whatever an
// entry leaves in the module's receive buffer stands directly before the next sound request.
std::vector<BadInput> BadInputs() {
  using F = FakeRouter;
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // NUL and be empty.
  const std::string nul("\0\0\0", 3);
  // The two truncated entries need the reconnect. A header of 500 with 21 bytes after it would
  // swallow the start of the sound request, and "\n49" would be completed by the newline that
  // opens the next frame.
  return {
      {"junk", "garbage \r\n\x01\x02\xff not a frame", false},
      {"largest frame", F::Frame(PaddedRequest(9999999)), false},
      {"eight-digit length", "\n12345678\n{\"MsgType\":\"Request\"}", false},
      {"NUL bytes between frames", nul + "\n3\n" + nul, false},
      {"NUL byte inside a payload", F::Frame(std::string("{\"MsgType\"\0:1}", 14)), false},
      {"truncated frame, then a reconnect", "\n500\n{\"MsgType\":\"Request\",", true},
      {"truncated header, then a reconnect", "\n49", true},
      {"invalid JSON", F::Frame("{\"MsgType\":\"Request\",") + F::Frame("}{]"), false},
      {"100,000-deep nesting",
       F::Frame(std::string(100000, '[') + std::string(100000, ']')) +
           F::Frame("{\"Parameter\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
       false},
      {"non-object roots",
       F::Frame("[]") + F::Frame("42") + F::Frame("\"text\"") + F::Frame("null") +
           F::Frame("true") + F::Frame("[{\"MsgType\":\"Request\"}]"),
       false},
      {"wrongly typed members",
       F::Frame(R"({"MsgType":5,"ReqType":[],"Receiver":{},"NeedResponse":"yes","Sequence":7})") +
           F::Frame(R"({"MsgType":"Request","ReqType":"Event","Receiver":"Business_PageGate",)"
                    R"("NeedResponse":1,"Parameter":[1,2],"Sequence":{},"SessionId":[]})") +
           F::Frame(R"({"MsgType":"Request","ReqType":"Event","Receiver":"Business_PageGate",)"
                    R"("NeedResponse":true,"Parameter":{"Action":7,"Parameter":"x"}})") +
           F::Frame(R"({"MsgType":"Request","ReqType":"Event","Receiver":"Business_PageGate",)"
                    R"("Parameter":{"Action":"OnWebSocketReceive","Parameter":[]}})") +
           F::Frame(R"({"MsgType":"Response","Sequence":123,"Result":[]})") +
           F::Frame(R"({"MsgType":"Request","ReqType":"Ability","Receiver":"Business_PageGate",)"
                    R"("NeedResponse":true,"Parameter":{"Actions":"none"}})"),
       false},
  };
}

// True once an answer to `sequence` arrived on `connection`.
bool WaitAnswer(const FakeRouter& router, int connection, const std::string& sequence) {
  // Each poll scans the payloads from the start, so other traffic before or after the answer does
  // not matter.
  return WaitUntil(
      [&] {
        for (const std::string& payload : router.Payloads(connection)) {
          if (IsAnswer(payload, sequence)) return true;
        }
        return false;
      },
      30000);
}

TEST(BadInputTest, ModuleStaysUpAndAnswersTheNextSoundRequest) {
  FakeRouter router;
  ASSERT_TRUE(router.Start());
  // Declared after the router and so destroyed first: the host is stopped while the router still
  // exists, even when an ASSERT leaves the test early.
  HostProcess host;
  ASSERT_TRUE(host.Start(router.Address()));
  int connection = 0;
  // The first payload shows that the module is connected, so the figures taken next describe a
  // working host.
  ASSERT_TRUE(router.WaitPayloads(connection, 1, 20000)) << host.Output();
  plat::ProcessStats first;
  ASSERT_TRUE(host.Stats(&first));

  int tried = 0;
  std::uint64_t bytes = 0;
  for (const BadInput& input : BadInputs()) {
    SCOPED_TRACE(input.name);
    ASSERT_TRUE(router.SendBytes(connection, input.bytes));
    bytes += input.bytes.size();
    if (input.reconnect) {
      router.CloseConnection(connection);
      // Connections count from 0, so after the first reconnect the index is 1 and the wait below
      // asks for two connections in total.
      ++connection;
      ASSERT_TRUE(router.WaitConnections(connection + 1, 20000)) << host.Output();
      ASSERT_TRUE(router.WaitPayloads(connection, 1, 20000));
    }
    // A new sequence for each input ("sound0", "sound1", ...) keeps a late answer to an earlier
    // request from passing for this one.
    const std::string sequence = "sound" + std::to_string(tried);
    ASSERT_TRUE(router.SendBytes(connection, FakeRouter::Frame(SoundRequest(sequence))));
    // A missing answer is recorded and the loop goes on to the next input; a host that has ended
    // stops the test on the next line.
    EXPECT_TRUE(WaitAnswer(router, connection, sequence)) << host.Output().substr(0, 4000);
    ASSERT_TRUE(host.Running());
    ++tried;
  }
  std::printf("bad inputs tried: %d (%llu bytes), host crashes: 0\n", tried,
              static_cast<unsigned long long>(bytes));
  plat::ProcessStats last;
  ASSERT_TRUE(host.Stats(&last));
  // These figures are only printed, with no expectation on them.
  std::printf(
      "host after bad inputs: threads %d -> %d, descriptors %d -> %d, resident %llu KiB "
      "-> %llu KiB\n",
      first.threads, last.threads, first.descriptors, last.descriptors,
      static_cast<unsigned long long>(first.resident_bytes / 1024),
      static_cast<unsigned long long>(last.resident_bytes / 1024));
}

}  // namespace
}  // namespace Tavrin::test
