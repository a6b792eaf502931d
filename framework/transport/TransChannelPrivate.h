#pragma once

// TransChannelPrivate: the working half of a channel, the plugin's one socket connection to
// the router. It binds a loopback port, connects with the route registration as the first
// bytes, keeps trying until connected, reconnects whenever the connection is lost, receives
// frames into a queue of payload texts and sends the frames it is given.
//
// Threads: the owner's thread constructs and makes the first Connect; the context's workers
// run the completion operations (ChangeStatus, ReConnect, DoRecv, SaveRecvData, PushPacket);
// one connect-retry thread at a time issues connects (each holds connect_mutex_ for its whole
// loop); one consumer calls Recv; any thread may call DoSend. The socket value is used under a
// shared hold of socket_mutex_, so that sends, the receive post and the alive probe never
// wait for one another, and replaced only under its exclusive hold. Lock order:
// connect_mutex_, then socket_mutex_; the queue, thread and sends mutexes are leaves (a send
// waits for room holding none). Destruction stops the retry threads and waits for them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/message/Package.h"
#include "framework/transport/ChannelAddress.h"
#include "framework/transport/StringBuf.h"
#include "framework/transport/TransContextPrivate.h"
#include "platform/Event.h"
#include "platform/ModuleThreads.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace Tavrin {

class TransChannelPrivate {
 public:
  // Size of the receive buffer; the registration frame travels in it when it fits.
  static constexpr std::uint32_t kRecvBufferSize = 8192;
  // The largest frame the framing carries: a line feed, seven length digits, a line feed and
  // a payload of 9,999,999 bytes.
  static constexpr std::size_t kLargestFrameBytes = 1 + 7 + 1 + 9999999;
  // The send bound. Bytes of posted sends not yet completed (each frame's copy and record)
  // are kept at or below it, so that a router that stops reading cannot make the channel's
  // memory grow without bound: a send that would pass it waits for room (see DoSend). A frame
  // that is larger on its own goes once nothing else is outstanding.
  static constexpr std::size_t kSendLimitBytes = std::size_t{4} << 20;
  // The bound for a thread that never waits for room (see DoSend): room for one more frame of
  // the largest size above kSendLimitBytes.
  static constexpr std::size_t kNoWaitSendLimitBytes =
      kSendLimitBytes + kLargestFrameBytes + 1 + sizeof(IoContext);
  // A send that waits for room gives up once no send of the channel has completed for this
  // long: the router has stopped reading.
  static constexpr int kSendStallMs = 10000;
  // Where sends go one at a time, the sends waiting when one completes are posted together,
  // as one write of up to this many bytes (a larger one goes on its own).
  static constexpr std::size_t kMergeBytes = 64 * 1024;

  // Takes the next channel id and creates the socket (Socket). Both pointers must outlive
  // the channel's connect-retry threads (Stop ends them).
  TransChannelPrivate(TransContextPrivate* context, const std::atomic<bool>* stop_flag);
  // Stop and Close, then waits for every connect-retry thread to leave; frees queued payload
  // texts and the receive buffer.
  ~TransChannelPrivate();
  TransChannelPrivate(const TransChannelPrivate&) = delete;
  TransChannelPrivate& operator=(const TransChannelPrivate&) = delete;

  // Adds `name` to the names text (vertical bars between names) unless it is there.
  void AddName(const char* name);
  // Stores `address` (null: keep the stored one), binds a new loopback port and starts a
  // connect-retry thread; false when the address is of no known form.
  bool Connect(const char* address);
  // Creates the socket when there is none and associates it with the context's port.
  bool Socket();
  // Connected: logs. Lost: rebuilds the socket and connects again. Always true.
  bool ChangeStatus(bool connected);
  // After a failed connect: a new socket when `close_socket`, then a new connect-retry thread.
  bool ReConnect(bool close_socket);
  // Starts a connect-retry thread for `address`; false for an address of no known form.
  bool DoConnect(const std::string& address);
  // Issues one connect to ip:port with the registration as connect data; false when it could
  // not be issued.
  bool DoConnect(const char* ip, int port);
  // Posts the receive; false (and logged) when it could not be posted.
  bool DoRecv();
  // Takes `bytes` received bytes into the framing buffer and queues every whole payload.
  void SaveRecvData(int bytes);
  // Queues a copy of the payload, cut at its first NUL byte.
  void PushPacket(const char* text, int length);
  // Queues the payload itself, cut at its first NUL byte.
  void PushText(std::string&& text);
  // The oldest payload text (the caller frees it with free()), waiting up to about 500 ms;
  // null when none came, and at once once the stop flag is set.
  char* PopPacket();
  // The same as a string: false when none came.
  bool PopText(std::string* text);
  // Wakes a PopPacket that waits and every sender that waits for room, so that they see the
  // stop flag at once; returns at once.
  void WakeReceiver();
  // The next message as a Package carrying this channel's id; empty when none came. With
  // `text`: the payload text as well when ToString() of the message gives it back (else
  // empty), see TransChannel::RecvWithText.
  Package Recv(std::string* text = nullptr);
  // See TransChannel::Reuse.
  void Reuse(Package&& spent);
  // Posts a copy of the frame; false (and logged) when it could not be posted or no room came
  // for it. Room: the frame's cost (its length, one byte and a record) fits below
  // kSendLimitBytes beside what is outstanding, or nothing is outstanding. Without room the
  // sender waits, in turn with the other waiting senders (first come, first posted), woken by
  // send completions; the wait ends without a send, logged "DoSend() refused: %u bytes wait to
  // be sent.", when the stop flag is seen (WakeReceiver), the connection is lost, the channel
  // stops or closes, or no send completed for kSendStallMs. After such a stall a send without
  // room is refused at once until the next send completes, so a router that never reads again
  // holds up each sender only once. A thread that takes messages off a channel (PopPacket) or
  // runs completions never waits: its send goes while it fits below kNoWaitSendLimitBytes (or
  // nothing is outstanding) and is refused at once otherwise, so answers to the module's own
  // requests are still taken while other threads wait for room. Where sends go one at a time
  // (see one_at_a_time_), a send made while another is posted is true at once and posted
  // after the sends before it have completed.
  bool DoSend(const char* frame, int length);
  // The context calls it when a send's record and copy are freed, with the record's cost; it
  // wakes the first waiting sender and, where sends go one at a time, posts the next one.
  void SendFinished(std::size_t cost);
  // The context calls it when the completion of a connect or a receive was taken off the port.
  void OperationFinished() { posted_operations_.fetch_sub(1); }
  // Whether a connect, a receive or a send of the channel has not reported its end yet: the
  // system still writes into its record then.
  bool OperationsPending() const { return posted_operations_.load() > 0 || send_bytes_.load() > 0; }
  // Bytes counted against the send bound now.
  std::size_t OutstandingSendBytes() const { return send_bytes_.load(); }
  // Senders waiting for room now.
  int WaitingSends() const;
  // Makes the calling thread one that never waits for room on any channel (see DoSend).
  static void NeverWaitForRoomOnThisThread();
  // The stall time of a waiting send (kSendStallMs by default).
  void SetSendStallForTesting(int ms);
  // Whether the channel posts one send at a time (by default where the platform does not keep
  // posted sends in order, see plat::PostedSendsStayInOrder); set while no send is outstanding.
  void SetSendsOneAtATimeForTesting(bool one_at_a_time) { one_at_a_time_.store(one_at_a_time); }
  // Closes the socket, wakes a waiting PopPacket and ends the waits of senders. Repeated
  // calls are harmless, and PushPacket, PopPacket and DoSend stay safe after it (a pop finds
  // what is queued and otherwise returns null at once). Always true.
  bool Close();
  // Ends the retry threads (and lets no new one start), waits for them and closes the socket.
  // Called by the context before it releases the channel; idempotent.
  void Stop();

  // How a receive is posted; by default the platform's. Tests install one that fails.
  using ReceiveFunction = std::function<plat::SysError(
      plat::SocketHandle socket, char* buffer, std::uint32_t length, plat::IoRecord* record)>;
  void SetReceiveForTesting(ReceiveFunction receive);

  // A zero-byte send on the current socket: true unless it reports an error.
  bool SocketAlive();
  // Posts the part of the send `record` that its completion left unwritten, from
  // record->written on; false when it cannot be posted (the record is then still the caller's).
  bool ContinueSend(IoContext* record);
  plat::SocketHandle CurrentSocket() const;
  int Id() const { return id_; }
  std::string Names() const { return names_; }
  std::string Address() const { return address_; }

 private:
  // Binds `socket` to 127.0.0.1:`port`, taking another port while the address is in use. Any
  // other failure closes the socket (when it is still the channel's), since a connect on an
  // unbound socket fails for ever: the next connect attempt then starts with a new socket and
  // a new port (RebindIfNeeded).
  bool BindLoopback(plat::SocketHandle socket, std::uint16_t port);
  // Before a connect: when the last bind failed, a new socket, a new port and a new bind.
  // False when that bind failed again (or no socket could be made).
  bool RebindIfNeeded();
  void TcpConnectThread(std::string ip, std::string port);
  void SockConnectThread(std::string path);
  // Waits `ms` unless the channel stops meanwhile; false when it stopped.
  bool Pause(int ms);
  bool Stopping() const;
  void RebuildSocket();
  // Starts a connect-retry thread for `info`; false when the channel stops or no thread
  // could be made. Joins the retry threads that have finished.
  bool StartRetryThread(const AddressInfo& info);
  void PrepareConnectData();
  // Queues the `count` payload texts at `texts` (moved from), each cut at its first NUL byte,
  // with one hold of the queue's lock and one signal.
  void QueueTexts(std::string* texts, std::size_t count);

  const std::atomic<bool>* stop_flag_;
  TransContextPrivate* context_;
  mutable plat::SharedMutex socket_mutex_;
  plat::SocketHandle socket_ TAVRIN_GUARDED_BY(socket_mutex_) = 0;
  bool rebind_ TAVRIN_GUARDED_BY(socket_mutex_) = false;  // the last bind failed
  ReceiveFunction receive_ TAVRIN_GUARDED_BY(socket_mutex_);
  int id_;
  IoContext record_;
  std::atomic<int> posted_operations_{0};  // connects and receives posted, not yet completed
  char* recv_buffer_ = nullptr;
  std::string large_connect_data_;  // a registration frame too long for recv_buffer_
  StringBuf framing_;
  std::ostream framing_stream_;
  std::string names_;
  std::string address_;
  plat::Mutex queue_mutex_;
  std::deque<std::string> queue_ TAVRIN_GUARDED_BY(queue_mutex_);  // payload texts
  // The payload texts the consumer took from queue_ and has not handed out yet, oldest first;
  // only the consumer (PopText) uses it.
  std::deque<std::string> taken_;
  // Messages handed back for the next ones to be read into (Reuse); only the consumer uses it.
  std::vector<Package> spares_;
  // The payloads of one receive pass, on their way into queue_; only the worker that handles
  // the channel's receive uses it.
  std::vector<std::string> received_;
  std::unique_ptr<plat::Event> queue_event_;
  std::atomic<bool> closed_{false};  // Close ran: a PopPacket no longer waits
  // Takes room for a send of `cost` bytes, waiting for it when the thread may wait (DoSend);
  // false when none came, with *outstanding the bytes outstanding then.
  bool TakeSendRoom(std::size_t cost, std::size_t* outstanding) TAVRIN_EXCLUDES(sends_mutex_);
  // Wakes every sender that waits for room (sends_mutex_ held), so that each looks again at
  // its reasons to go on waiting.
  void WakeSendersLocked() TAVRIN_REQUIRES(sends_mutex_);
  // Posts the send `record`; when it cannot be posted, frees the record and its copy and
  // returns why. With `done_at_once` (see plat::Send), a send the platform wrote whole sets it
  // and is the caller's to finish (TransContextPrivate::SendDoneAtOnce); one that a batch
  // holds is then finished by the batch's flush (TransContextPrivate::SendDoneAtFlush).
  plat::SysError Post(IoContext* record, bool* done_at_once = nullptr)
      TAVRIN_EXCLUDES(sends_mutex_);
  // A send of `cost` bytes is over: completed, or never posted. Gives its room back and, where
  // sends go one at a time, posts the next one waiting.
  void SendOver(std::size_t cost, bool completed) TAVRIN_EXCLUDES(sends_mutex_);
  // Where sends go one at a time: the next send to post, taken off unposted_, and in *more
  // those after it that go with it, up to kMergeBytes in all; null (and none posted now) when
  // there is none or the channel closed.
  IoContext* NextUnpostedLocked(std::vector<IoContext*>* more) TAVRIN_REQUIRES(sends_mutex_);
  // Makes `first` carry the frames of *more after its own, in order, and frees their records;
  // without the memory for it, puts them back at the front of unposted_.
  void Merge(IoContext* first, std::vector<IoContext*>* more) TAVRIN_EXCLUDES(sends_mutex_);
  // Frees the sends that wait to be posted and gives their room back (the channel closes, or
  // the connection is lost); how many there were.
  std::size_t DropUnpostedLocked() TAVRIN_REQUIRES(sends_mutex_);

  // The send bound's state. sends_mutex_ is a leaf.
  mutable plat::Mutex sends_mutex_;
  std::atomic<std::size_t> send_bytes_{0};  // posted sends not yet completed; written under it
  std::deque<plat::Event*> send_waiters_ TAVRIN_GUARDED_BY(sends_mutex_);  // in turn order
  std::uint64_t sends_finished_ TAVRIN_GUARDED_BY(sends_mutex_) = 0;       // completions so far
  std::uint64_t connections_lost_ TAVRIN_GUARDED_BY(sends_mutex_) = 0;
  bool sends_closed_ TAVRIN_GUARDED_BY(sends_mutex_) = false;
  bool sends_stalled_ TAVRIN_GUARDED_BY(sends_mutex_) = false;  // a wait gave up meanwhile
  int send_stall_ms_ TAVRIN_GUARDED_BY(sends_mutex_) = kSendStallMs;
  // Where the platform may report a send done short, the rest posted again must not go behind
  // later sends: the channel then posts one send at a time, and the others wait in unposted_,
  // oldest first, each posted when the one before it has completed. Their room is taken.
  std::atomic<bool> one_at_a_time_{!plat::PostedSendsStayInOrder()};
  bool send_posted_ TAVRIN_GUARDED_BY(sends_mutex_) = false;
  std::deque<IoContext*> unposted_ TAVRIN_GUARDED_BY(sends_mutex_);
  plat::Mutex connect_mutex_ TAVRIN_ACQUIRED_BEFORE(socket_mutex_);
  plat::Mutex threads_mutex_;
  plat::CondVar threads_changed_;
  // A connect-retry thread and whether it has left its loop. Finished ones are joined when the
  // next one starts; Stop joins the rest, so none outlives the channel.
  struct RetryThread {
    plat::ModuleThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<RetryThread> retry_threads_ TAVRIN_GUARDED_BY(threads_mutex_);
  bool stopping_ TAVRIN_GUARDED_BY(threads_mutex_) = false;
};

}  // namespace Tavrin
