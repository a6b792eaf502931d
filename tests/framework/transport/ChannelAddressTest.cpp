#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "framework/transport/ChannelAddress.h"
#include "tests/support/TestSupport.h"

namespace Tavrin {
namespace {

// Kind 1 carries host and port in v1 and v2, kind 2 carries the path in v1 alone, and kind 0
// leaves both empty.
struct AddressCase {
  const char* address;
  int kind;
  const char* v1;
  const char* v2;
};

TEST(ChannelAddressTest, ClassifiesAddressForms) {
  // Port limits: 1 and 65535 pass, while 0, 65536 and the zero-padded 05000 give kind 0.
  const AddressCase kCases[] = {
      {"tcp://127.0.0.1:5000", 1, "127.0.0.1", "5000"},
      {"tcp://0.0.0.0:5000", 1, "0.0.0.0", "5000"},
      {"tcp://1.256.256.254:65535", 1, "1.256.256.254", "65535"},
      {"tcp://0x0y0z0:1", 1, "0x0y0z0", "1"},  // the dots of 0.0.0.0 match any character
      {"tcp://127.0.0.1:0", 0, "", ""},
      {"tcp://127.0.0.1:65536", 0, "", ""},
      {"tcp://127.0.0.1:05000", 0, "", ""},
      {"tcp://10.0.0.255:80", 0, "", ""},
      {"tcp://0.1.1.1:80", 0, "", ""},
      {"tcp://localhost:5000", 0, "", ""},
      {"TCP://127.0.0.1:5000", 0, "", ""},
      {" tcp://127.0.0.1:5000", 0, "", ""},
      {"tcp://127.0.0.1:5000 ", 0, "", ""},
      {"sock://C:\\run\\router.txt", 2, "C:\\run\\router.txt", ""},
      {"sock://", 2, "", ""},
      {"", 0, "", ""},
      {"udp://127.0.0.1:5000", 0, "", ""},
  };
  const std::string long_path(5000, 'p');
  const std::string long_sock = "sock://" + long_path;
  const std::string long_sock_with_newline = long_sock + "\n";
  // The break here is a carriage return inside the path; it rejects the address just as the
  // trailing newline above does.
  const std::string short_sock_with_newline = "sock://a\rb";
  // The entries borrow c_str() pointers, so the strings above must stay alive and unchanged while
  // the table is used.
  const AddressCase kLongCases[] = {
      {long_sock.c_str(), 2, long_path.c_str(), ""},
      {long_sock_with_newline.c_str(), 0, "", ""},
      {short_sock_with_newline.c_str(), 0, "", ""},
  };
  for (const AddressCase& c : kLongCases) {
    // Cut to 20 characters, as the long addresses exceed 5000.
    SCOPED_TRACE(std::string(c.address).substr(0, 20));
    AddressInfo info = ParseAddress(c.address);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.V1, c.v1);
  }
  for (const AddressCase& c : kCases) {
    SCOPED_TRACE(c.address);
    AddressInfo info = ParseAddress(c.address);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.V1, c.v1);
    EXPECT_EQ(info.V2, c.v2);
  }
}

TEST(ChannelAddressTest, FirstWordSkipsLeadingSpaceAndIgnoresTheRest) {
  test::TempFolder folder;
  std::string path = folder.Write("router.txt", "  tcp://127.0.0.1:5000 other words\nmore");
  EXPECT_EQ(ReadFirstWord(path), "tcp://127.0.0.1:5000");
  // A file of only whitespace and a missing file both give an empty word.
  EXPECT_EQ(ReadFirstWord(folder.Write("empty.txt", " \n\t ")), "");
  EXPECT_EQ(ReadFirstWord(folder.Path() + "/missing.txt"), "");
}

TEST(ChannelAddressTest, ResolvesOnceTheFileHoldsATcpAddress) {
  test::TempFolder folder;
  std::string path = folder.Path() + "/router.txt";
  std::atomic<bool> stop{false};
  int pauses = 0;
  // The file is missing, then holds a sock:// address, then the real one.
  AddressInfo info = ResolveSockAddress(path, &stop, [&](int ms) {
    EXPECT_EQ(ms, 500);
    ++pauses;
    if (pauses == 1) folder.Write("router.txt", "sock://C:\\x.txt");
    if (pauses == 2) folder.Write("router.txt", "  tcp://127.0.0.1:5000 trailing");
    return true;
  });
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(info.kind, 1);
  EXPECT_EQ(info.V1, "127.0.0.1");
  EXPECT_EQ(info.V2, "5000");
}

TEST(ChannelAddressTest, ResolveEndsOnTheStopFlag) {
  test::TempFolder folder;
  std::atomic<bool> stop{false};
  int pauses = 0;
  AddressInfo info = ResolveSockAddress(folder.Path() + "/none.txt", &stop, [&](int) {
    // Set during the third pause, the flag must prevent a fourth.
    if (++pauses == 3) stop = true;
    return true;
  });
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(info.kind, 0);
  EXPECT_EQ(info.V1, "");
  stop = true;
  // With the flag already set, the call must return kind 0 without a callback to end it.
  EXPECT_EQ(ResolveSockAddress(folder.Path() + "/none.txt", &stop).kind, 0);
}

}  // namespace
}  // namespace Tavrin
