#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/TcpClient.h"
#include "tests/support/TestSupport.h"

namespace Tavrin::plat {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// A port, a connected-or-not socket on it, and a listener to talk to.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartSockets().ok());
    ASSERT_TRUE(port_.Create().ok());
    ASSERT_TRUE(CreateTcpSocket(&socket_).ok());
    ASSERT_TRUE(port_.Associate(socket_, 77).ok());
    ASSERT_TRUE(BindLoopback(socket_, 0).ok());
    for (SocketExtension which : {SocketExtension::kConnectEx, SocketExtension::kAcceptEx,
                                  SocketExtension::kGetAcceptExSockaddrs}) {
      ASSERT_TRUE(extensions_.Load(socket_, which).ok());
      ASSERT_TRUE(extensions_.Loaded(which));
    }
  }

  void TearDown() override {
    if (socket_ != 0) CloseSocket(socket_);
    // Whatever the close cancelled is taken off before the records go.
    while (port_.Dequeue(50).record != nullptr) {
    }
    port_.Close();
    EndSockets();
  }

  Completion Next() {
    return port_.Dequeue(static_cast<std::uint32_t>(test::Scaled(10000).count()));
  }

  // Connects to the listener with `data`, accepts, and checks the connect completion.
  Connection ConnectWith(const std::string& data) {
    EXPECT_TRUE(listener_.Listen(0).ok());
    EXPECT_TRUE(ConnectWithData(extensions_, socket_, kLoopback, listener_.Port(), data.data(),
                                static_cast<std::uint32_t>(data.size()), &connect_record_)
                    .ok_or_pending());
    Connection accepted = listener_.Accept(static_cast<int>(test::Scaled(10000).count()));
    Completion done = Next();
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.record, &connect_record_);
    EXPECT_EQ(done.key, 77u);
    EXPECT_EQ(done.bytes, data.size());
    return accepted;
  }

  static std::string ReadExactly(Connection& connection, std::size_t size) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < size) {
      int n =
          connection.Read(buffer, sizeof(buffer), static_cast<int>(test::Scaled(10000).count()));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }

  // Sends every part (held by a batch, through nested holdings, when `batched`), then checks
  // that the peer reads them all in order and that each send completes on its own, in order,
  // whole.
  void SendAllAndCheck(Connection& peer, const std::vector<std::string>& parts, bool batched) {
    std::vector<std::unique_ptr<IoRecord>> records;
    std::string expected;
    {
      SendBatch batch;
      SendBatch::Holding outer(batched ? &batch : nullptr);
      SendBatch::Holding inner(batched ? &batch : nullptr);
      for (const std::string& part : parts) {
        expected += part;
        records.push_back(std::make_unique<IoRecord>());
        ASSERT_TRUE(Send(socket_, part.data(), static_cast<std::uint32_t>(part.size()),
                         records.back().get())
                        .ok_or_pending());
      }
    }
    EXPECT_EQ(ReadExactly(peer, expected.size()), expected);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Completion done = Next();
      ASSERT_TRUE(done.ok);
      EXPECT_EQ(done.record, records[i].get());
      EXPECT_EQ(done.bytes, parts[i].size());
    }
  }

  CompletionPort port_;
  SocketExtensions extensions_;
  SocketHandle socket_ = 0;
  Listener listener_;
  IoRecord connect_record_;
};

TEST_F(SocketTest, ConnectDataAreTheFirstBytesAndReceiveCompletesWithTheCount) {
  Connection peer = ConnectWith("\n5\nhello");
  EXPECT_EQ(ReadExactly(peer, 8), "\n5\nhello");
  EXPECT_TRUE(ProbeAlive(socket_));

  char buffer[64] = {};
  IoRecord record;
  ASSERT_TRUE(Receive(socket_, buffer, sizeof(buffer), &record).ok_or_pending());
  ASSERT_TRUE(peer.WriteAll("abc", 3));
  Completion done = Next();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.record, &record);
  EXPECT_EQ(done.bytes, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");

  // The peer closes: the next receive completes with 0 bytes.
  ASSERT_TRUE(Receive(socket_, buffer, sizeof(buffer), &record).ok_or_pending());
  peer.Close();
  done = Next();
  EXPECT_EQ(done.record, &record);
  EXPECT_EQ(done.bytes, 0u);
}

TEST_F(SocketTest, SendsCompleteInOrderEachWithAllItsBytes) {
  Connection peer = ConnectWith("");
  std::vector<std::string> parts;
  for (int i = 0; i < 20; ++i) parts.push_back(std::string(50000 + i, static_cast<char>('a' + i)));
  SendAllAndCheck(peer, parts, false);
}

// Sends that fill the connection wait for room and resume once the peer reads; a receive
// meanwhile completes without waiting for them.
TEST_F(SocketTest, SendsThatFillTheConnectionResumeAndReceivesGoOnMeanwhile) {
  Connection peer = ConnectWith("");
  constexpr int kSends = 64;
  constexpr std::size_t kSize = 256 * 1024;  // 16 MiB in all: more than the connection holds
  std::vector<std::string> parts;
  std::vector<IoRecord> records(kSends);
  std::string expected;
  for (int i = 0; i < kSends; ++i) {
    parts.push_back(std::string(kSize, static_cast<char>('A' + i % 26)));
    expected += parts.back();
  }
  IoRecord receive;
  std::mutex mutex;
  std::vector<Completion> done;  // guarded by mutex
  std::thread dequeuer([&] {
    for (int i = 0; i < kSends + 1; ++i) {
      Completion completion = Next();
      if (completion.record == nullptr) break;
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back(completion);
    }
  });
  for (int i = 0; i < kSends; ++i) {
    ASSERT_TRUE(Send(socket_, parts[i].data(), static_cast<std::uint32_t>(kSize), &records[i])
                    .ok_or_pending());
  }
  char buffer[64] = {};
  ASSERT_TRUE(Receive(socket_, buffer, sizeof(buffer), &receive).ok_or_pending());
  ASSERT_TRUE(peer.WriteAll("ping", 4));
  const auto received = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Completion& c : done) {
      if (c.record == &receive) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + test::Scaled(10000);
  while (!received() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(received());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LT(done.size(), static_cast<std::size_t>(kSends + 1));  // the sends still wait
  }
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_TRUE(ReadExactly(peer, expected.size()) == expected);
  dequeuer.join();
  std::vector<const IoRecord*> sends;
  for (const Completion& c : done) {
    if (c.record == &receive) continue;
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, kSize);
    sends.push_back(c.record);
  }
  ASSERT_EQ(sends.size(), static_cast<std::size_t>(kSends));
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(sends[i], &records[i]);
}

TEST_F(SocketTest, BatchedSendsArriveInOrderAndCompleteEachOnItsOwn) {
  Connection peer = ConnectWith("");
  // More than two batches' limit of small frames, then some left when the batch ends.
  std::vector<std::string> parts;
  for (int i = 0; i < 2 * kSendBatchLimit + 5; ++i) {
    parts.push_back("\n" + std::to_string(i) + "\n" + std::string(200 + i, 'x'));
  }
  SendAllAndCheck(peer, parts, true);
}

TEST_F(SocketTest, CompletionsThatArriveTogetherAllReachTheSleepingDequeuers) {
  Connection peer = ConnectWith("");
  constexpr int kSends = 3 * kSendBatchLimit;
  std::vector<IoRecord> records(kSends);
  std::atomic<int> taken{0};
  // Each dequeuer sleeps until woken (a posted packet, with no record, sends it home); one
  // that is not woken in time fails the wait below.
  const auto limit = static_cast<std::uint32_t>(test::Scaled(20000).count());
  std::vector<std::thread> dequeuers;
  for (int i = 0; i < 4; ++i) {
    dequeuers.emplace_back([&] {
      for (Completion done = port_.Dequeue(limit); done.record != nullptr;
           done = port_.Dequeue(limit)) {
        ++taken;
      }
    });
  }
  {
    SendBatch batch;
    SendBatch::Holding held(&batch);
    for (IoRecord& record : records) {
      ASSERT_TRUE(Send(socket_, "x", 1, &record).ok_or_pending());
    }
  }
  EXPECT_EQ(ReadExactly(peer, kSends), std::string(kSends, 'x'));
  EXPECT_TRUE(test::WaitUntil([&] { return taken.load() == kSends; }, 10000)) << taken.load();
  for (std::size_t i = 0; i < dequeuers.size(); ++i) ASSERT_TRUE(port_.Post(1).ok());
  for (std::thread& dequeuer : dequeuers) dequeuer.join();
}

// A dequeuer that gives up leaves the waiting to the others: a receive that completes after it
// left reaches one that waits longer, at once. On posix the short wait is made the one that
// watches the sockets and the long one waits asleep behind it before the short one gives up;
// win32's port has no such hand-off, and there the case is only the outcome.
TEST_F(SocketTest, DequeuerThatGivesUpLeavesTheWaitToTheOthers) {
  Connection peer = ConnectWith("");
  char buffer[16];
  IoRecord record;
  ASSERT_TRUE(Receive(socket_, buffer, sizeof(buffer), &record).ok_or_pending());
  auto waiting = [&](int polling, int sleeping) {
    int now_polling = 0;
    int now_sleeping = 0;
    if (!port_.WaitingDequeuersForTesting(&now_polling, &now_sleeping)) return true;
    return now_polling == polling && now_sleeping == sleeping;
  };
  // The short wait's limit only has to outlast the start of the long one's thread.
  std::thread short_wait([&] {
    EXPECT_EQ(port_.Dequeue(static_cast<std::uint32_t>(test::Scaled(5000).count())).record,
              nullptr);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return waiting(1, 0); }, 10000));
  std::promise<Completion> taken;
  std::future<Completion> completion = taken.get_future();
  std::thread long_wait([&] {
    taken.set_value(port_.Dequeue(static_cast<std::uint32_t>(test::Scaled(60000).count())));
  });
  EXPECT_TRUE(test::WaitUntil([&] { return waiting(1, 1); }, 10000));
  short_wait.join();
  // The short one left: the long one watches the sockets in its place.
  EXPECT_TRUE(test::WaitUntil([&] { return waiting(1, 0); }, 10000));
  ASSERT_TRUE(peer.WriteAll("ping", 4));
  const bool in_time = completion.wait_for(test::Scaled(10000)) == std::future_status::ready;
  if (!in_time) {
    ASSERT_TRUE(port_.Post(1).ok());  // ends the long wait, so the test ends
  }
  long_wait.join();
  ASSERT_TRUE(in_time);
  Completion done = completion.get();
  EXPECT_EQ(done.record, &record);
  EXPECT_EQ(done.bytes, 4u);
}

TEST_F(SocketTest, HeldSendLeavesWhenTheBatchIsFlushedAndAnUnheldOneAtOnce) {
  Connection peer = ConnectWith("");
  SendBatch batch;
  IoRecord held_record;
  {
    SendBatch::Holding held(&batch);
    ASSERT_TRUE(Send(socket_, "held", 4, &held_record).ok_or_pending());
  }
  // Held: nothing written, so nothing completed, also while the thread waits.
  if (SendBatchHolds()) {
    EXPECT_EQ(port_.Dequeue(50).record, nullptr);
  }
  batch.Flush();
  EXPECT_EQ(ReadExactly(peer, 4), "held");
  EXPECT_EQ(Next().record, &held_record);
  // Outside a holding the same batch holds nothing.
  IoRecord direct_record;
  ASSERT_TRUE(Send(socket_, "direct", 6, &direct_record).ok_or_pending());
  EXPECT_EQ(ReadExactly(peer, 6), "direct");
  EXPECT_EQ(Next().record, &direct_record);
}

// A send asked to finish at once does so when this call writes all of it: no completion comes
// for it then. One that waits behind others, one the socket has no room for and one a batch
// holds complete on the port, in order.
TEST_F(SocketTest, SendWrittenWholeAtOnceFinishesWithoutACompletionAndTheOthersComplete) {
  Connection peer = ConnectWith("");
  constexpr std::uintptr_t kMarker = 4242;
  IoRecord now;
  bool done = !SendsCanFinishAtOnce();
  ASSERT_TRUE(Send(socket_, "now", 3, &now, &done).ok_or_pending());
  EXPECT_EQ(done, SendsCanFinishAtOnce());
  EXPECT_EQ(ReadExactly(peer, 3), "now");
  // What the port gives next is the send's completion, or, with none, the marker.
  ASSERT_TRUE(port_.Post(kMarker).ok());
  Completion first = Next();
  if (done) {
    EXPECT_EQ(first.record, nullptr);
    EXPECT_EQ(first.key, kMarker);
  } else {
    EXPECT_EQ(first.record, &now);
    EXPECT_EQ(Next().key, kMarker);
  }

  // More than the connection holds while the peer reads nothing, and a small one behind it.
  const std::string large(32u << 20, 'L');
  IoRecord large_record;
  IoRecord behind_record;
  bool large_done = true;
  bool behind_done = true;
  ASSERT_TRUE(Send(socket_, large.data(), static_cast<std::uint32_t>(large.size()), &large_record,
                   &large_done)
                  .ok_or_pending());
  ASSERT_TRUE(Send(socket_, "b", 1, &behind_record, &behind_done).ok_or_pending());
  EXPECT_FALSE(large_done);
  EXPECT_FALSE(behind_done);
  // The rest is written as room comes, by the dequeuer that waits in epoll.
  std::future<bool> read = std::async(
      std::launch::async, [&] { return ReadExactly(peer, large.size() + 1) == large + "b"; });
  EXPECT_EQ(Next().record, &large_record);
  EXPECT_EQ(Next().record, &behind_record);
  EXPECT_TRUE(read.get());

  SendBatch batch;
  IoRecord held_record;
  bool held_done = true;
  {
    SendBatch::Holding held(&batch);
    ASSERT_TRUE(Send(socket_, "held", 4, &held_record, &held_done).ok_or_pending());
  }
  EXPECT_FALSE(held_done);
  batch.Flush();
  EXPECT_EQ(ReadExactly(peer, 4), "held");
  EXPECT_EQ(Next().record, &held_record);
}

// The records a held send's finish was called with, and on which thread.
std::vector<IoRecord*> g_finished;
std::vector<std::thread::id> g_finished_on;
void RecordFinished(IoRecord* record) {
  g_finished.push_back(record);
  g_finished_on.push_back(std::this_thread::get_id());
}

// A finish that also posts kFinishedMarker, so that a thread waiting on the port learns of it.
constexpr std::uintptr_t kFinishedMarker = 4444;
CompletionPort* g_finish_port = nullptr;
void RecordFinishedAndPost(IoRecord* record) {
  RecordFinished(record);
  (void)g_finish_port->Post(kFinishedMarker);
}

// Held sends given a finish are finished by the thread that writes them whole, in order, once it
// has let go of the socket, and no completion comes for them: the flush, a later send that is
// not held (which writes what was held before it), or the dequeuer once the socket has room for
// the rest of one the flush could not write whole. Where no batch holds, every send completes
// on the port.
TEST_F(SocketTest, HeldSendsAreFinishedByTheThreadThatWritesThemWholeInOrder) {
  Connection peer = ConnectWith("");
  constexpr std::uintptr_t kMarker = 4343;
  const std::thread::id self = std::this_thread::get_id();
  g_finished.clear();
  g_finished_on.clear();
  SendBatch batch;
  IoRecord records[3];
  {
    SendBatch::Holding held(&batch);
    for (IoRecord& record : records) {
      bool done = true;
      ASSERT_TRUE(Send(socket_, "abc", 3, &record, &done, &RecordFinished).ok_or_pending());
      EXPECT_FALSE(done);
    }
  }
  EXPECT_TRUE(g_finished.empty());
  batch.Flush();
  EXPECT_EQ(ReadExactly(peer, 9), "abcabcabc");
  ASSERT_TRUE(port_.Post(kMarker).ok());
  if (SendBatchHolds()) {
    EXPECT_EQ(g_finished, (std::vector<IoRecord*>{&records[0], &records[1], &records[2]}));
    EXPECT_EQ(g_finished_on, std::vector<std::thread::id>(3, self));
  } else {
    EXPECT_TRUE(g_finished.empty());
    for (IoRecord& record : records) EXPECT_EQ(Next().record, &record);
  }
  EXPECT_EQ(Next().key, kMarker);

  // Two held, then one not held, which writes all three at once.
  g_finished.clear();
  g_finished_on.clear();
  {
    SendBatch::Holding held(&batch);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Send(socket_, "h", 1, &records[i], nullptr, &RecordFinished).ok_or_pending());
    }
  }
  bool last_done = false;
  ASSERT_TRUE(Send(socket_, "u", 1, &records[2], &last_done, &RecordFinished).ok_or_pending());
  EXPECT_EQ(ReadExactly(peer, 3), "hhu");
  ASSERT_TRUE(port_.Post(kMarker).ok());
  if (SendBatchHolds()) {
    EXPECT_TRUE(last_done);
    EXPECT_EQ(g_finished, (std::vector<IoRecord*>{&records[0], &records[1]}));
    EXPECT_EQ(g_finished_on, std::vector<std::thread::id>(2, self));
  } else {
    EXPECT_TRUE(g_finished.empty());
    for (IoRecord& record : records) EXPECT_EQ(Next().record, &record);
  }
  EXPECT_EQ(Next().key, kMarker);
  batch.Flush();  // holds nothing now

  // More than the connection holds while the peer reads nothing: the flush writes part of it,
  // and the dequeuer (this thread, waiting on the port) the rest as room comes.
  const std::string large(32u << 20, 'L');
  IoRecord large_record;
  g_finished.clear();
  g_finished_on.clear();
  g_finish_port = &port_;
  {
    SendBatch::Holding held(&batch);
    ASSERT_TRUE(Send(socket_, large.data(), static_cast<std::uint32_t>(large.size()), &large_record,
                     nullptr, &RecordFinishedAndPost)
                    .ok_or_pending());
  }
  batch.Flush();
  if (SendBatchHolds()) {
    EXPECT_TRUE(g_finished.empty());
  }
  std::future<bool> read =
      std::async(std::launch::async, [&] { return ReadExactly(peer, large.size()) == large; });
  if (SendBatchHolds()) {
    EXPECT_EQ(Next().key, kFinishedMarker);
    EXPECT_EQ(g_finished, std::vector<IoRecord*>{&large_record});
    EXPECT_EQ(g_finished_on, std::vector<std::thread::id>{self});
  } else {
    EXPECT_EQ(Next().record, &large_record);
    EXPECT_TRUE(g_finished.empty());
  }
  EXPECT_TRUE(read.get());
}

TEST_F(SocketTest, UnheldSendWritesTheSendsAnotherThreadsBatchHoldsOnItsSocketFirst) {
  Connection peer = ConnectWith("");
  // Another thread's batch holds a send on the same socket and keeps it while it is busy.
  std::promise<void> finish;
  std::promise<void> held;
  IoRecord first;
  IoRecord second;
  std::thread busy([&] {
    SendBatch batch;
    {
      SendBatch::Holding holding(&batch);
      EXPECT_TRUE(Send(socket_, "a", 1, &first).ok_or_pending());
    }
    held.set_value();
    finish.get_future().wait();
  });
  held.get_future().wait();
  ASSERT_TRUE(Send(socket_, "b", 1, &second).ok_or_pending());
  EXPECT_EQ(ReadExactly(peer, 2), "ab");
  finish.set_value();
  busy.join();
  EXPECT_EQ(Next().record, &first);
  EXPECT_EQ(Next().record, &second);
}

TEST_F(SocketTest, AliveProbeHoldsUntilTheConnectionIsShutOrReset) {
  {
    // A peer that closes its side leaves a connection this side may still send on.
    Connection peer = ConnectWith("");
    peer.Close();
    char buffer[16];
    IoRecord record;
    ASSERT_TRUE(Receive(socket_, buffer, sizeof(buffer), &record).ok_or_pending());
    EXPECT_EQ(Next().bytes, 0u);
    EXPECT_TRUE(ProbeAlive(socket_));
    ShutdownSocket(socket_);
    EXPECT_FALSE(ProbeAlive(socket_));
  }
  CloseSocket(socket_);
  ASSERT_TRUE(CreateTcpSocket(&socket_).ok());
  ASSERT_TRUE(port_.Associate(socket_, 77).ok());
  ASSERT_TRUE(BindLoopback(socket_, 0).ok());
  // A peer that closes with bytes unread resets the connection.
  Connection peer = ConnectWith("unread");
  EXPECT_TRUE(ProbeAlive(socket_));
  peer.Close();
  EXPECT_TRUE(test::WaitUntil([&] { return !ProbeAlive(socket_); }, 10000));
}

TEST_F(SocketTest, RefusedConnectIsItsOwnKindAndTheSocketConnectsAfterwards) {
  // A port nobody listens on any more.
  ASSERT_TRUE(listener_.Listen(0).ok());
  std::uint16_t closed_port = listener_.Port();
  listener_.Close();
  SysError started =
      ConnectWithData(extensions_, socket_, kLoopback, closed_port, "x", 1, &connect_record_);
  if (started.ok_or_pending()) {
    Completion done = Next();
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.record, &connect_record_);
    started = done.error;
  }
  // Reported at once or by the completion, a refusal is its own kind.
  EXPECT_EQ(started.kind, ErrorKind::kRefused) << started.code;
  EXPECT_NE(started.code, 0);

  // The same socket may try again.
  ASSERT_TRUE(listener_.Listen(closed_port).ok());
  SysError again =
      ConnectWithData(extensions_, socket_, kLoopback, closed_port, "x", 1, &connect_record_);
  ASSERT_TRUE(again.ok_or_pending()) << again.code;
  Connection peer = listener_.Accept(static_cast<int>(test::Scaled(10000).count()));
  EXPECT_TRUE(Next().ok);
  EXPECT_EQ(ReadExactly(peer, 1), "x");
}

TEST_F(SocketTest, OperationsOnAnUnconnectedSocketFailAtOnce) {
  char buffer[8];
  IoRecord record;
  EXPECT_FALSE(Send(socket_, "abc", 3, &record).ok_or_pending());
  EXPECT_FALSE(Receive(socket_, buffer, sizeof(buffer), &record).ok_or_pending());
  EXPECT_FALSE(ConnectWithData(extensions_, socket_, 0, 1, "x", 1, &record).ok_or_pending());
}

TEST_F(SocketTest, ClosingCompletesThePendingReceiveWithAnError) {
  Connection peer = ConnectWith("");
  char buffer[16];
  IoRecord record;
  ASSERT_TRUE(Receive(socket_, buffer, sizeof(buffer), &record).ok_or_pending());
  CloseSocket(socket_);
  socket_ = 0;
  Completion done = Next();
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.record, &record);
  EXPECT_EQ(done.error.kind, ErrorKind::kClosed) << done.error.code;
}

// A second router on the port of a running one must fail to listen, not share the port
// unnoticed (win32's address reuse would let it); once the first one is closed, after it had
// served a connection, the port can be listened on again.
TEST_F(SocketTest, SecondListenerOnATakenPortIsRefusedAndThePortIsFreeAfterClose) {
  ASSERT_TRUE(listener_.Listen(0).ok());
  const std::uint16_t port = listener_.Port();
  Listener second;
  EXPECT_EQ(second.Listen(port).kind, ErrorKind::kAddressInUse);
  {
    ASSERT_TRUE(ConnectWithData(extensions_, socket_, kLoopback, port, "x", 1, &connect_record_)
                    .ok_or_pending());
    Connection peer = listener_.Accept(static_cast<int>(test::Scaled(10000).count()));
    ASSERT_TRUE(peer.Valid());
    EXPECT_TRUE(Next().ok);
  }
  listener_.Close();
  CloseSocket(socket_);
  socket_ = 0;
  EXPECT_TRUE(second.Listen(port).ok());
  EXPECT_EQ(second.Port(), port);
}

TEST_F(SocketTest, TakenPortIsAddressInUse) {
  ASSERT_TRUE(listener_.Listen(0).ok());
  SocketHandle other = 0;
  ASSERT_TRUE(CreateTcpSocket(&other).ok());
  SysError error = BindLoopback(other, listener_.Port());
  EXPECT_EQ(error.kind, ErrorKind::kAddressInUse);
  CloseSocket(other);
}

// A blocking connection from a TcpClient, accepted on a Listener of its own.
struct ConnectedPair {
  ConnectedPair() { started = StartSockets().ok(); }
  ~ConnectedPair() {
    connection.Close();
    client.Close();
    listener.Close();
    if (started) EndSockets();
  }
  bool Connect() {
    if (!started || !listener.Listen(0).ok() || !client.Connect(kLoopback, listener.Port()).ok()) {
      return false;
    }
    connection = listener.Accept(static_cast<int>(test::Scaled(10000).count()));
    return connection.Valid();
  }

  bool started = false;
  Listener listener;
  TcpClient client;
  Connection connection;
};

// A peer that closes with bytes it never read resets the connection (posix does; a system may
// also report a plain end first): the listening side's read says the connection is over, and
// keeps saying so, rather than that nothing came, so a reader stops polling it.
TEST(ConnectionTest, ConnectionClosedWithUnreadBytesReadsAsOverAndStaysOver) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Connect());
  TcpClient& client = pair.client;
  Connection& connection = pair.connection;
  char buffer[64];
  EXPECT_EQ(connection.Read(buffer, sizeof(buffer), 20), Connection::kTimedOut);

  ASSERT_TRUE(connection.WriteAll("unread", 6));
  client.Close();
  int n = Connection::kTimedOut;
  ASSERT_TRUE(test::WaitUntil(
      [&] { return (n = connection.Read(buffer, sizeof(buffer), 20)) != Connection::kTimedOut; },
      10000));
  EXPECT_TRUE(n == 0 || n == Connection::kError) << n;
  for (int i = 0; i < 3; ++i) {
    n = connection.Read(buffer, sizeof(buffer), 20);
    EXPECT_TRUE(n == 0 || n == Connection::kError) << n;
  }
  connection.Close();
  EXPECT_EQ(connection.Read(buffer, sizeof(buffer), 20), Connection::kError);
}

// A writer that must not hang on a peer that stops reading: once the connection is full a
// write waits only as long as it was told; what was written arrives whole when the peer reads
// again, and once the peer is gone a write fails.
TEST(ConnectionTest, WriteSomeWaitsNoLongerThanToldAndFailsOnceThePeerIsGone) {
  ConnectedPair pair;
  ASSERT_TRUE(pair.Connect());
  TcpClient& client = pair.client;
  Connection& connection = pair.connection;
  const std::string chunk(64 * 1024, 'x');
  const int size = static_cast<int>(chunk.size());
  std::int64_t written = 0;
  int n = 0;
  for (int i = 0; i < 4096 && (n = connection.WriteSome(chunk.data(), size, 20)) > 0; ++i) {
    written += n;
  }
  ASSERT_EQ(n, Connection::kTimedOut) << written << " bytes written";
  std::int64_t read = 0;
  char buffer[65536];
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const int got = client.Read(buffer, sizeof(buffer), 20);
        if (got > 0) read += got;
        return read >= written || (got != TcpClient::kTimedOut && got <= 0);
      },
      20000));
  EXPECT_EQ(read, written);
  EXPECT_GT(connection.WriteSome(chunk.data(), size, 1000), 0);
  client.Close();
  EXPECT_TRUE(test::WaitUntil(
      [&] { return connection.WriteSome(chunk.data(), size, 20) == Connection::kError; }, 10000));
}

TEST(SocketAddressTest, ParsesDottedIpv4) {
  std::uint32_t address = 1;
  EXPECT_TRUE(ParseIpv4("127.0.0.1", &address));
  EXPECT_EQ(address, kLoopback);
  EXPECT_FALSE(ParseIpv4("localhost", &address));
  EXPECT_EQ(address, 0u);
}

// The dotted form exactly: four decimal parts of 0 to 255, without leading zeros, signs,
// spaces or other bases (what the systems' inet_pton accepts).
TEST(SocketAddressTest, ReadsOnlyFourDecimalPartsUpTo255) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"10.0.0.255", true, 0x0A0000FFu},
      {"192.168.1.20", true, 0xC0A80114u},
      {"256.1.1.1", false, 0},
      {"1.2.3.256", false, 0},
      {"999.999.999.999", false, 0},
      {"1234.1.1.1", false, 0},
      {"01.2.3.4", false, 0},
      {"1.2.3.04", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.4.", false, 0},
      {"1..2.3", false, 0},
      {"", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.3.-4", false, 0},
      {"0x1.2.3.4", false, 0},
      {"1.2.3.4x", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint32_t address = 1;
    EXPECT_EQ(ParseIpv4(c.text, &address), c.ok);
    EXPECT_EQ(address, c.address);
  }
}

}  // namespace
}  // namespace Tavrin::plat
