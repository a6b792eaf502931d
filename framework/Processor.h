#pragma once

// Processor: the base of every plugin. It ties the plugin to its router channel with two
// threads and the two collections they work on:
//
//   - the receive thread (TransferThread) takes every message the channel delivers: a response
//     goes to the outstanding session that awaits it (matched by "Sequence"), a request is
//     queued, anything else is dropped with a log line. Between messages it runs the time-out
//     sweep, which answers a session that outlived its "Timeout" with the failure "998".
//   - the dispatch thread (ProcessingThread) takes the queued requests one at a time, prepares
//     the response (a clone of the request with sender and receiver swapped), lets
//     ProcessingFun dispatch the request into the plugin's OnEvent, OnQuery or OnAbility, and
//     sends the response on the same channel when the request's "NeedResponse" is true.
//
// Users: Plugin derives from it (lifecycle, the stop flag for the transport, the session table
// for outgoing requests); a business class overrides the three request entries.
//
// Threads: construction, StartProcessor, StopProcessor and destruction run on the owner's
// thread, never on one of the two workers. The request entries run on the dispatch thread, one
// request at a time. Session responses and callbacks are delivered on the receive thread.
// PushRequest and PopupLastRequest may be called from any thread. Exceptions from the channel,
// from the request entries and from session callbacks are caught and logged; neither thread
// ends because of one.
//
// Locks: RequestVectorMutex and RequestQueueMutex are never held together, and neither is held
// across a channel call, a request entry or a session callback. spent_mutex_ is a leaf.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/Session.h"
#include "framework/message/Package.h"
#include "platform/Event.h"
#include "platform/ModuleThreads.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"

namespace Tavrin {

class TransChannel;

class Processor {
 public:
  // Creates the request event; starts no thread.
  Processor();
  // Stops and joins both threads (StopProcessor), then releases the queued requests and the
  // outstanding sessions. A derived class whose request entries the threads may still call
  // must call StopProcessor in its own destructor.
  virtual ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Request entries, called on the dispatch thread by ProcessingFun. `parameter` reads as a
  // deep copy of the request's "Parameter" (for OnAbility: the entry of its "Actions" object
  // keyed by PluginName); it is a view of the request that is copied on its first write
  // (Package::ViewParameter), so an entry must not write that member of the request through
  // the request's root while it uses `parameter` or keeps a copy of it. `result` points to a fresh
  // JSON null that becomes the response's "Parameter", or is null when no answer is due (never null
  // for OnQuery). An entry may throw TavrinException: the response then reports "Failure" "999"
  // with its message. The Processor's entries do nothing.
  virtual void OnEvent(const Package& request, const Parameter& parameter, Parameter* result);
  virtual void OnQuery(const Package& request, const Parameter& parameter, Parameter* result);
  virtual void OnAbility(const Package& request, const Parameter& parameter, Parameter* result);

  // Starts the receive thread, then the dispatch thread, on `channel`; each only when it is not
  // started yet, so a second call starts nothing. An empty channel starts nothing. Threads
  // started after StopProcessor leave at once: a Processor runs once.
  void StartProcessor(std::shared_ptr<TransChannel> channel);

  // Sets the stop flag, wakes the dispatch thread and joins the receive thread (within about
  // 500 ms, after its current receive), then the dispatch thread (after the request entry
  // running at that moment). Requests still queued are never dispatched. Repeated calls are
  // harmless. Requires: not called on one of the two threads.
  void StopProcessor();

  // Enters `session` into the table that incoming responses are matched against. False (and
  // an Info line) when the table already holds RequestVectorLimit sessions.
  bool PushRequest(std::shared_ptr<Session> session) TAVRIN_EXCLUDES(RequestVectorMutex);
  // Takes the most recently entered session out of the table again; nothing when it is empty.
  void PopupLastRequest() TAVRIN_EXCLUDES(RequestVectorMutex);

  // Dispatches `request` by its request `type` ("Event", "Query", "Ability") into the request
  // entries and writes the outcome members ("Result", "ErrCode", "ErrMsg", "Parameter") into
  // `response`, the already addressed answer. Any other type is answered "Failure" "999"
  // "Request type error."; an "Ability" without an entry for PluginName "Failure" "999"
  // "Action [<PluginName>] is not defined"; a TavrinException from an entry "Failure" "999"
  // with its message. Other exceptions pass through. False only for an "Ability" request
  // found after the stop flag was set: the dispatch thread then ends. Logs nothing itself.
  bool ProcessingFun(const Package& request, Package& response, std::string type);

  // The framed text (ToFramedString) of the route registration request "RegTrace" to the
  // router "Platform", with "Sender" `sender`, or PluginName when `sender` is null, a fresh
  // "Sequence" and "SessionId", and "Timeout" 5. Sends and stores nothing. Thread-safe once
  // PluginName is set.
  std::string CreateRegisterPkg(const char* sender) const;

 protected:
  // The thread functions. Each runs until the stop flag is seen.
  void TransferThread(std::shared_ptr<TransChannel> channel);
  void ProcessingThread(std::shared_ptr<TransChannel> channel);

  // The plugin's bus name: the "Receiver" it answers to besides "All", its key in an
  // "Actions" object and the default sender of the route registration. Written by the owner
  // before StartProcessor and not changed while the threads run.
  std::string PluginName;
  // Set once, by StopProcessor, and never cleared. Both threads poll it; the transport's
  // threads watch it through its address.
  std::atomic<bool> StopFlag{false};

 private:
  friend class ProcessorTestPeer;

  // A received request on its way to the dispatch thread, with the text it arrived as when
  // that is its ToString() (else empty), as long as its root keeps `members` members: the
  // getters only ever add members, and nothing else writes to a request before its log line.
  // The receive thread, which has just read the request, also reads what the dispatch thread
  // reads of it before the dispatch: its "Receiver", and its "Sender" and "ReqType" as their
  // getters give them when it has them (`*_read`; else the getter is left to add the member, as
  // it does without this). Nothing writes to a queued request until the dispatch.
  struct QueuedRequest {
    Package request;
    std::string text;
    std::size_t members = 0;
    std::string receiver;
    std::string sender;
    std::string type;
    bool sender_read = false;
    bool type_read = false;
  };

  // Receive thread: one message (or nothing) taken from the channel, with its text (see
  // QueuedRequest); false: leave the loop.
  bool HandleMessage(const Package& message, std::string&& text);
  void HandleResponse(const Package& message);
  // Stores `response` in `session` and delivers it, containing what its callback throws.
  void DeliverResponse(const std::shared_ptr<Session>& session, const Package& response);
  // Dispatch thread: one request (or one wake-up without one); false: leave the loop.
  bool DispatchNext(TransChannel& channel);
  bool WaitForRequest() TAVRIN_EXCLUDES(RequestQueueMutex);
  std::size_t QueuedRequests() TAVRIN_EXCLUDES(RequestQueueMutex);
  // Sends the answer `response` unless the stop flag is set; `arrived`: see AnswerFrame. Only
  // for a request whose "NeedResponse" asks for an answer.
  void SendResponse(TransChannel& channel, const Package& response, const std::string* arrived);

  std::shared_ptr<Session> TakeRequest(const std::string& sequence)
      TAVRIN_EXCLUDES(RequestVectorMutex);
  void CheckTimeout() TAVRIN_EXCLUDES(RequestVectorMutex);
  void EnqueueRequest(QueuedRequest&& queued) TAVRIN_EXCLUDES(RequestQueueMutex);
  // The oldest queued request; an empty Package in it when the queue is empty. Dispatch
  // thread only, as QueuedRequests.
  QueuedRequest DequeueRequest() TAVRIN_EXCLUDES(RequestQueueMutex);
  void ReturnSpent(QueuedRequest&& request) TAVRIN_EXCLUDES(spent_mutex_);
  void DestroySpent(TransChannel& channel) TAVRIN_EXCLUDES(spent_mutex_);

  plat::ModuleThread TransferWorker;
  plat::ModuleThread ProcessingWorker;
  std::vector<std::shared_ptr<Session>> RequestVector TAVRIN_GUARDED_BY(RequestVectorMutex);
  plat::Mutex RequestVectorMutex;
  // At most this many sessions await a response at any time.
  const std::uint32_t RequestVectorLimit = 1;
  std::deque<QueuedRequest> RequestQueue TAVRIN_GUARDED_BY(RequestQueueMutex);
  plat::Mutex RequestQueueMutex;
  // The requests the dispatch thread took from RequestQueue and has not dispatched yet, oldest
  // first; only that thread uses it (DequeueRequest).
  std::deque<QueuedRequest> taken_;
  // Signalled after every append to RequestQueue and by StopProcessor.
  plat::Event RequestEvent;
  // Requests the dispatch thread is done with, on their way back to the receive thread, which
  // parsed them and destroys them (ReturnSpent).
  std::vector<QueuedRequest> spent_ TAVRIN_GUARDED_BY(spent_mutex_);
  plat::Mutex spent_mutex_;
  std::vector<QueuedRequest>
      spent_taken_;  // the receive thread's; keeps its capacity between turns
  // The dispatch thread's batch of answers while it runs (see ProcessingThread); only that
  // thread uses it.
  plat::SendBatch* answer_batch_ = nullptr;
};

}  // namespace Tavrin
