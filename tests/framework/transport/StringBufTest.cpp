// The receive buffer and the receive pass: the framing table, growth and compaction of the
// block, and frames that straddle a move.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "framework/transport/StringBuf.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::test {
namespace {

constexpr char kDiscarded[] = "Discarded packet data: ";

std::string Frame(const std::string& payload) {
  return "\n" + std::to_string(payload.size()) + "\n" + payload;
}

std::string Payload(std::size_t size, char seed) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (seed + i) % 26);
  return text;
}

// A channel's receive side: a buffer, its stream, and what the passes gave.
class Receiver {
 public:
  Receiver() : stream_(&buffer_) {}
  // One pass over `chunk`; returns its payloads.
  std::vector<std::string> Pass(const std::string& chunk) {
    std::vector<std::string> out;
    ReceivePass(stream_, buffer_, chunk.data(), chunk.size(),
                [&out](std::string&& payload) { out.push_back(std::move(payload)); });
    return out;
  }
  StringBuf& Buffer() { return buffer_; }

 private:
  StringBuf buffer_;
  std::ostream stream_;
};

TEST(StringBufTest, FramingTable) {
  using Payloads = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Payloads> passes;      // payloads of each pass
    std::vector<std::string> skipped;  // Warn texts, in order
  };
  const std::string seven = "1234567";
  const std::string big(1234567, 'x');
  const Case cases[] = {
      {"whole", {"\n5\nhello"}, {{"hello"}}, {}},
      {"payload split", {"\n5\nhel", "lo"}, {{}, {"hello"}}, {}},
      {"header split", {"\n5", "\nhello"}, {{}, {"hello"}}, {}},
      {"junk before", {"ab\n2\nhi"}, {{"hi"}}, {"ab"}},
      {"line feeds collapse", {"\n\n\n2\nhi"}, {{"hi"}}, {}},
      {"bad header", {"\n12x\n1\nA"}, {{"A"}}, {"\n12x"}},
      {"digit while idle", {"5\n1\nA"}, {{"A"}}, {"5"}},
      {"leading zeros", {"\n007\nabcdefg"}, {{"abcdefg"}}, {}},
      {"empty frame ends the pass", {"\n0\n\n2\nhi", ""}, {{}, {"hi"}}, {}},
      {"seven digits", {"\n" + seven + "\n" + big.substr(0, 1234567)}, {{big}}, {}},
      {"eight digits", {"\n12345678\n2\nhi"}, {{"hi"}}, {"\n12345678"}},
      {"carriage returns", {"\r\n2\r\nhi"}, {{}}, {"\r\n2\r\nhi"}},
      {"two frames", {"\n2\nhi\n3\nyou"}, {{"hi", "you"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Receiver receiver;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(receiver.Pass(c.chunks[i]), c.passes[i]) << "pass " << i;
    }
    std::vector<std::string> warned;
    for (const LogEntry& entry : capture.Entries()) {
      if (entry.trace || entry.level != LogLevel::kWarn) continue;
      ASSERT_EQ(entry.message.rfind(kDiscarded, 0), 0u);
      EXPECT_EQ(entry.file, "TransChannelPrivate");
      EXPECT_EQ(entry.function, "Tavrin::TransChannelPrivate::SaveRecvData");
      warned.push_back(entry.message.substr(sizeof kDiscarded - 1));
    }
    EXPECT_EQ(warned, c.skipped);
  }
}

TEST(StringBufTest, ExtractLeavesNothingBehindAndReportsJunkInOrder) {
  Receiver receiver;
  EXPECT_EQ(receiver.Pass("\n5\nhello").size(), 1u);
  EXPECT_EQ(receiver.Buffer().Readable(), 0u);
  // The extractor on its own: junk is reported, an incomplete frame stays readable.
  StringBuf& buffer = receiver.Buffer();
  std::ostream stream(&buffer);
  stream << "x\ny\n4\nab";
  std::string skipped;
  EXPECT_EQ(buffer.ExtractPacket(&skipped), "");
  EXPECT_EQ(skipped, "x\ny");
  EXPECT_EQ(buffer.Readable(), 5u);
  EXPECT_EQ(buffer.ExtractPacket(nullptr), "");
  stream << "cd";
  EXPECT_EQ(buffer.ExtractPacket(&skipped), "abcd");
  EXPECT_EQ(skipped, "");
}

TEST(StringBufTest, GrowsInStepsWhileAFrameArrives) {
  struct Case {
    std::size_t payload;
    std::vector<std::uint32_t> capacities;  // after each piece of 5,000 bytes
  };
  const Case cases[] = {
      {30000, {10240, 10240, 20480, 20480, 30720, 30720, 30720}},
      {20000, {10240, 10240, 20480, 20480, 20480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Receiver receiver;
    EXPECT_EQ(receiver.Buffer().Capacity(), StringBuf::kBlockStep);
    const std::string payload = Payload(c.payload, 3);
    const std::string frame = Frame(payload);
    std::vector<std::uint32_t> capacities;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < frame.size(); at += 5000) {
      out = receiver.Pass(frame.substr(at, 5000));
      capacities.push_back(receiver.Buffer().Capacity());
      EXPECT_TRUE(receiver.Buffer().TailIsZero());
      if (at + 5000 < frame.size()) {
        EXPECT_TRUE(out.empty());
      }
    }
    EXPECT_EQ(capacities, c.capacities);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], payload);
  }
}

// Payloads are copied out piecewise; sizes on and around the piece boundaries come out whole
// and in order, back to back in one pass.
TEST(StringBufTest, PayloadsAroundCopyPieceSizesComeOutWhole) {
  Receiver receiver;
  std::string stream;
  std::vector<std::string> sent;
  for (std::size_t size : {1u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 3073u, 9999u}) {
    sent.push_back(Payload(size, static_cast<char>(size % 26)));
    stream += Frame(sent.back());
  }
  EXPECT_EQ(receiver.Pass(stream), sent);
  EXPECT_EQ(receiver.Buffer().Readable(), 0u);
}

// A full block either moves its unread bytes to the front (more than 5,120 consumed) or grows
// (5,120 or fewer); a frame that straddles the move comes out whole.
TEST(StringBufTest, CompactsOnlyPastTheConsumedThreshold) {
  struct Case {
    std::size_t first_payload;  // a frame consumed first
    std::uint32_t capacity;     // after the straddling frame
  };
  const Case cases[] = {
      {5200, 10240},  // 5,206 bytes consumed: move
      {5114, 20480},  // exactly 5,120 consumed: grow
      {3000, 20480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_payload);
    Receiver receiver;
    const std::string first = Payload(c.first_payload, 1);
    const std::string second = Payload(8000, 2);
    // The first frame is consumed; the head of the second fills the rest of the block.
    const std::string frame2 = Frame(second);
    const std::size_t fill = StringBuf::kBlockStep - Frame(first).size();
    EXPECT_EQ(receiver.Pass(Frame(first) + frame2.substr(0, fill)),
              std::vector<std::string>{first});
    EXPECT_EQ(receiver.Buffer().Capacity(), StringBuf::kBlockStep);
    EXPECT_EQ(receiver.Buffer().Consumed(), Frame(first).size());
    EXPECT_EQ(receiver.Pass(frame2.substr(fill)), std::vector<std::string>{second});
    EXPECT_EQ(receiver.Buffer().Capacity(), c.capacity);
    EXPECT_EQ(receiver.Buffer().Readable(), 0u);
    EXPECT_TRUE(receiver.Buffer().TailIsZero());
  }
}

TEST(StringBufTest, ManyFramesThroughManyMovesStayInOrder) {
  Receiver receiver;
  std::string stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(Payload(50 + (i * 37) % 900, static_cast<char>(i)));
    stream += Frame(sent.back());
  }
  std::vector<std::string> got;
  for (std::size_t at = 0; at < stream.size(); at += 777) {
    for (std::string& payload : receiver.Pass(stream.substr(at, 777))) got.push_back(payload);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(receiver.Buffer().Capacity(), StringBuf::kBlockStep);
}

}  // namespace
}  // namespace Tavrin::test
