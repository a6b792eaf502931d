#include "framework/Processor.h"

#include <exception>
#include <utility>

#include "framework/TavrinException.h"
#include "framework/message/PackageCodec.h"
#include "framework/transport/TransChannel.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/ModuleThreads.h"
#include "platform/Process.h"
#include "platform/Socket.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "Processor";

// How long the dispatch thread waits for a signal before it looks at the stop flag again.
constexpr std::uint32_t kRequestWaitMs = 1000;
// The pause after a failed receive, and after a wake-up that found the queue empty.
constexpr std::uint32_t kRecvFailurePauseMs = 500;
constexpr std::uint32_t kEmptyQueuePauseMs = 3;
// The pause after a failed wait on an event the system could not create, so that the dispatch
// thread does not spin.
constexpr std::uint32_t kEventFailurePauseMs = 10;

// The sweep's limit in milliseconds. Computed in 64 bits from the seconds as the sender set
// them (unsigned), so that a long time-out neither overflows nor turns negative.
std::uint64_t TimeoutLimitMs(int timeout_seconds) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(timeout_seconds)) * 1000u;
}

// The failure answer the sweep gives for an expired request: a clone of it, addressed back to
// its sender, with "998".
Package TimeoutResponse(const Package& request) {
  Package response = request.Clone();
  const std::string receiver = response.GetReceiver();
  const std::string sender = response.GetSender();
  Json::Value& root = response.Root();
  root["Receiver"] = sender.empty() ? std::string("All") : sender;
  root["MsgType"] = "Response";
  root["Sender"] = receiver;
  root["Result"] = "Failure";
  root["ErrCode"] = "998";
  root["ErrMsg"] = "Response timeout.";
  return response;
}

void WriteFailure(Package& response, const std::string& message) {
  Json::Value& root = response.Root();
  root["Result"] = "Failure";
  root["ErrCode"] = "999";
  root["ErrMsg"] = message;
}

// `result` is the dispatch's own, done with once written: its value moves into the answer
// unless something else shares it.
void WriteSuccess(Package& response, Parameter& result) {
  Json::Value& root = response.Root();
  root[Json::StaticString("Result")] = Json::StaticString("Success");
  if (root.isObject()) root[Json::StaticString("Parameter")] = result.TakeValue();
}

constexpr char kParameter[] = "Parameter";

// The request's own "Parameter" member; null when it has none. Reading it through the
// Package's getter would add a null member to a request that has none.
const Json::Value* FindParameter(const Package& request) {
  const Json::Value& root = request.Root();
  if (!root.isObject()) return nullptr;
  return root.find(kParameter, kParameter + sizeof(kParameter) - 1);
}

// A clone of the request for its answer, without what the request's "Parameter" holds: an
// answer that is sent writes that member anew (a success its result, any other outcome the
// request's), so the clone holds it as null rather than copying what is replaced. The
// member's value is held aside while the root is cloned whole, which copies the tree as it
// stands, without a look-up for every member. Only the dispatch thread uses the request.
Package CloneForAnswer(const Package& request) {
  if (FindParameter(request) == nullptr) return request.Clone();
  Json::Value* parameter = request.Root().demand(kParameter, kParameter + sizeof(kParameter) - 1);
  struct Aside {
    Json::Value* member;
    Json::Value held;
    ~Aside() { member->swapPayload(held); }
  } aside{parameter, Json::Value()};
  aside.held.swapPayload(*parameter);
  return request.Clone();
}

// What an answer holds when the text of its request stands for the rest (see DispatchNext).
Package EmptyAnswer() {
  Package answer;
  answer.Root() = Json::Value(Json::objectValue);
  return answer;
}

// The framed text of `answer`; with `arrived`, the text of its request as it arrived, that of
// the request's clone for its answer (CloneForAnswer) with the members of `answer` written
// over it.
std::string AnswerFrame(const Package& answer, const std::string* arrived) {
  if (arrived == nullptr) return answer.ToFramedString();
  std::string text;
  text.reserve(arrived->size() + 64);
  if (!codec::WriteOver(*arrived, answer.Root(), &text)) {
    // Not reached with a text the reader found compact and an answer without comments; the
    // clone, made now from the text, gives the same answer.
    Package clone;
    (void)clone.Parse(*arrived);
    Package full = CloneForAnswer(clone);
    const Json::Value& written = answer.Root();
    for (auto it = written.begin(); it != written.end(); ++it) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      *codec::NewMember(&full.Root(), name, end) = *it;
    }
    return full.ToFramedString();
  }
  return Package::Framed(text);
}

// Joins a worker; a worker cannot join itself, so on its own thread it is let go instead.
void JoinWorker(plat::ModuleThread& worker) {
  if (!worker.joinable()) return;
  if (worker.IsCurrent()) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::StopProcessor",
                     "Stop requested on a processor thread; it is not joined.");
    worker.Detach();
    return;
  }
  plat::JoinThread(worker);
}

}  // namespace

Processor::Processor() = default;

Processor::~Processor() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::~Processor");
  StopProcessor();
}

void Processor::OnEvent(const Package&, const Parameter&, Parameter*) {}
void Processor::OnQuery(const Package&, const Parameter&, Parameter*) {}
void Processor::OnAbility(const Package&, const Parameter&, Parameter*) {}

void Processor::StartProcessor(std::shared_ptr<TransChannel> channel) {
  if (!channel) return;
  if (!TransferWorker.joinable()) {
    TransferWorker = plat::ModuleThread([this, channel] {
      plat::NameThisThread("tavrin-receive");
      TransferThread(channel);
    });
  }
  if (!ProcessingWorker.joinable()) {
    ProcessingWorker = plat::ModuleThread([this, channel] {
      plat::NameThisThread("tavrin-dispatch");
      ProcessingThread(channel);
    });
  }
}

void Processor::StopProcessor() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::StopProcessor");
  StopFlag = true;
  RequestEvent.Set();
  JoinWorker(TransferWorker);
  JoinWorker(ProcessingWorker);
}

bool Processor::PushRequest(std::shared_ptr<Session> session) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::PushRequest");
  plat::MutexLock lock(RequestVectorMutex);
  const std::size_t count = RequestVector.size();
  if (count < RequestVectorLimit) {
    RequestVector.push_back(std::move(session));
    TAVRIN_TRACE_END(trace, "True");
    return true;
  }
  TAVRIN_LOG_INFO(kSource, "Tavrin::Processor::PushRequest", "Request vector is full [%d].",
                  static_cast<int>(count));
  TAVRIN_TRACE_END(trace, "False");
  return false;
}

void Processor::PopupLastRequest() {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::PopupLastRequest");
  std::shared_ptr<Session> last;  // released after the lock
  plat::MutexLock lock(RequestVectorMutex);
  if (!RequestVector.empty()) {
    last = std::move(RequestVector.back());
    RequestVector.pop_back();
  }
}

// ---- Receive thread -------------------------------------------------------------------------

void Processor::TransferThread(std::shared_ptr<TransChannel> channel) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::TransferThread");
  while (!StopFlag) {
    DestroySpent(*channel);
    Package message;
    std::string text;
    try {
      message = channel->RecvWithText(&text);
    } catch (const std::exception& e) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread", "ReceiverProc()| %s",
                       e.what());
      plat::SleepMs(kRecvFailurePauseMs);
      continue;
    } catch (...) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread", "ReceiverProc()| %s",
                       "unknown exception");
      plat::SleepMs(kRecvFailurePauseMs);
      continue;
    }
    if (StopFlag) break;
    try {
      if (!HandleMessage(message, std::move(text))) break;
    } catch (const std::exception& e) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread", "Catch exception: %s",
                       e.what());
    } catch (...) {
      TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread", "Catch unknown exception.");
    }
  }
}

bool Processor::HandleMessage(const Package& message, std::string&& text) {
  // Counted before the getters below add what the message lacks.
  const std::size_t members = message.Root().isObject() ? message.Root().size() : 0;
  if (message.Empty()) {
    CheckTimeout();
    return true;
  }
  std::string receiver = message.GetReceiver();
  if (receiver != "All" && receiver != PluginName) {
    TAVRIN_LOG_WARN(kSource, "Tavrin::Processor::TransferThread",
                    "Request receiver is not equal to [%s] or [%s], ignore the package",
                    PluginName.c_str(), "All");
    return true;
  }
  const std::string type = message.GetMsgType();
  if (type == "Response") {
    HandleResponse(message);
  } else if (type == "Request") {
    // A request that arrives once stopping has begun is neither queued nor answered.
    if (StopFlag) return false;
    QueuedRequest queued;
    queued.request = message;
    queued.text = std::move(text);
    queued.members = members;
    queued.receiver = std::move(receiver);
    queued.sender_read = message.PeekText("Sender", &queued.sender);
    queued.type_read = message.PeekText("ReqType", &queued.type);
    EnqueueRequest(std::move(queued));
  } else {
    TAVRIN_LOG_WARN(kSource, "Tavrin::Processor::TransferThread", "unknown package type [%s]",
                    type.c_str());
  }
  if (StopFlag) return false;
  CheckTimeout();
  return true;
}

void Processor::HandleResponse(const Package& message) {
  std::shared_ptr<Session> session = TakeRequest(message.GetSequence());
  if (!session) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread",
                     "The response package session was not found.");
    return;
  }
  DeliverResponse(session, message);
}

void Processor::DeliverResponse(const std::shared_ptr<Session>& session, const Package& response) {
  try {
    session->SetResponse(response);
    session->ProcessResponse();
  } catch (const std::exception& e) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread", "Process response failed: %s",
                     e.what());
  } catch (...) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::TransferThread", "Process response failed: %s",
                     "unknown exception");
  }
}

std::shared_ptr<Session> Processor::TakeRequest(const std::string& sequence) {
  plat::MutexLock lock(RequestVectorMutex);
  for (auto it = RequestVector.begin(); it != RequestVector.end(); ++it) {
    if ((*it)->GetSequence() == sequence) {
      std::shared_ptr<Session> session = std::move(*it);
      RequestVector.erase(it);
      return session;
    }
  }
  return nullptr;
}

void Processor::CheckTimeout() {
  // Expired sessions leave the table under the lock; their failure answers are delivered after
  // it is released, so that a callback may enter a new session.
  std::vector<std::shared_ptr<Session>> expired;
  {
    plat::MutexLock lock(RequestVectorMutex);
    for (auto it = RequestVector.begin(); it != RequestVector.end();) {
      const std::uint64_t now = plat::TickCount64();
      const std::uint64_t created = (*it)->CreateTick();
      const std::uint64_t elapsed = now > created ? now - created : 0;
      if (elapsed > TimeoutLimitMs((*it)->Timeout())) {
        expired.push_back(std::move(*it));
        it = RequestVector.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<Session>& session : expired) {
    DeliverResponse(session, TimeoutResponse(session->Request()));
  }
}

void Processor::EnqueueRequest(QueuedRequest&& queued) {
  {
    plat::MutexLock lock(RequestQueueMutex);
    RequestQueue.push_back(std::move(queued));
  }
  RequestEvent.Set();
}

// A request is parsed on the receive thread and done with on the dispatch thread. Freed there,
// each of its many small blocks would go back to the receive thread's heap under that heap's
// lock, while the receive thread takes new ones from it for the next request, also locked: the
// two threads would contend on every block. Destroyed where it was made, its blocks are reused
// at once by the next parse.
void Processor::ReturnSpent(QueuedRequest&& request) {
  plat::MutexLock lock(spent_mutex_);
  spent_.push_back(std::move(request));
}

void Processor::DestroySpent(TransChannel& channel) {
  {
    plat::MutexLock lock(spent_mutex_);
    if (spent_.empty()) return;
    spent_.swap(spent_taken_);
  }
  // A few that nothing else holds go back to the channel, which reads the next messages into
  // them; the others are destroyed.
  for (QueuedRequest& spent : spent_taken_) channel.Reuse(std::move(spent.request));
  spent_taken_.clear();
}

// ---- Dispatch thread ------------------------------------------------------------------------

// The dispatch thread takes everything queued at once, with one hold of the lock, and works
// through it in order before it looks at the queue again.
Processor::QueuedRequest Processor::DequeueRequest() {
  if (taken_.empty()) {
    plat::MutexLock lock(RequestQueueMutex);
    if (RequestQueue.empty()) return QueuedRequest();
    taken_.swap(RequestQueue);
  }
  QueuedRequest front = std::move(taken_.front());
  taken_.pop_front();
  return front;
}

void Processor::ProcessingThread(std::shared_ptr<TransChannel> channel) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::ProcessingThread");
  // Answers to requests that queued up leave together: SendResponse hands each one to this
  // batch, which is written whenever this thread finds the queue empty and is about to wait
  // (WaitForRequest), after every kSendBatchLimit requests, and by itself once that many
  // answers wait. So an answer waits at most while that many requests are handled, also while
  // new ones keep the queue from emptying. Only the answers are held: a request entry's own
  // sends (an event it triggers and waits for the answer to) leave at once.
  plat::SendBatch batch;
  struct Batching {
    Processor& processor;
    ~Batching() { processor.answer_batch_ = nullptr; }
  } batching{*this};
  answer_batch_ = &batch;
  for (;;) {
    for (int handled = 0; handled < plat::kSendBatchLimit; ++handled) {
      bool go_on = true;
      try {
        go_on = DispatchNext(*channel);
      } catch (...) {
        TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::ProcessingThread",
                         "Catch unknown exception.");
      }
      if (!go_on) return;
    }
    batch.Flush();
  }
}

std::size_t Processor::QueuedRequests() {
  if (!taken_.empty()) return taken_.size();
  plat::MutexLock lock(RequestQueueMutex);
  return RequestQueue.size();
}

// Waits until a request is queued; false when the stop flag is set.
bool Processor::WaitForRequest() {
  for (;;) {
    if (StopFlag) return false;
    if (QueuedRequests() != 0) {
      // The request is taken without waiting, so the signal its arrival left is collected
      // now: left standing, it would wake the next wait to an empty queue after every request
      // that arrived while the previous one was handled. A request queued after the count was
      // read is still seen: the count is read again before every wait.
      (void)RequestEvent.Wait(0);
      return true;
    }
    // Nothing to do: the answers held for sending leave before the wait.
    if (answer_batch_ != nullptr) answer_batch_->Flush();
    // A signal is looked at through the count above: one left by a request that was taken
    // between its queueing and its signal wakes to an empty queue and waits again.
    const plat::WaitResult result = RequestEvent.Wait(kRequestWaitMs);
    if (result == plat::WaitResult::kFailed) plat::SleepMs(kEventFailurePauseMs);
  }
}

bool Processor::DispatchNext(TransChannel& channel) {
  if (!WaitForRequest() || StopFlag) return false;
  QueuedRequest queued = DequeueRequest();
  // However this returns, the request goes back to be destroyed where it was parsed.
  struct GiveBack {
    Processor& processor;
    QueuedRequest& queued;
    ~GiveBack() { processor.ReturnSpent(std::move(queued)); }
  } give_back{*this, queued};
  const Package& request = queued.request;
  if (request.Root().isNull()) {
    // Only this thread takes requests and it comes here with one seen in the queue, so this
    // stays a safeguard.
    TAVRIN_LOG_WARN(kSource, "Tavrin::Processor::ProcessingThread",
                    "No request information in the request queue");
    plat::SleepMs(kEmptyQueuePauseMs);
    return true;
  }
  // The answer is the request addressed back, with the outcome written over it. A success
  // writes its own "Parameter" and any other outcome keeps the request's, so the clone does
  // not copy it, and it is copied only for an answer that is not a success. While the request
  // is still as it arrived, its text is that clone's text in every member the answer does not
  // write, so the answer holds only what it writes, and its text is the request's with those
  // members written over it (AnswerFrame): the members it keeps are neither copied nor read.
  const std::string* arrived =
      !queued.text.empty() && request.Root().size() == queued.members ? &queued.text : nullptr;
  Package response = arrived != nullptr ? EmptyAnswer() : CloneForAnswer(request);
  {
    const std::string& receiver = queued.receiver;
    const std::string sender = queued.sender_read ? queued.sender : request.GetSender();
    // The names and the constant texts refer to literals, which the answer does not outlive.
    Json::Value& root = response.Root();
    root[Json::StaticString("MsgType")] = Json::StaticString("Response");
    root[Json::StaticString("Sender")] = receiver;
    root[Json::StaticString("Receiver")] =
        sender.empty() ? Json::Value(Json::StaticString("All")) : Json::Value(sender);
  }
  // The text it arrived as, while that is still what ToString() would write.
  TAVRIN_LOG_INFO(kSource, "Tavrin::Processor::ProcessingThread", "Request: %s",
                  !queued.text.empty() && request.Root().size() == queued.members
                      ? queued.text.c_str()
                      : request.ToString().c_str());
  // Looked at before the dispatch, whose getters add the member to a request without one; an
  // answer keeps only what the request itself carried.
  const bool has_parameter = FindParameter(request) != nullptr;
  if (!ProcessingFun(request, response,
                     queued.type_read ? std::move(queued.type) : request.GetReqType())) {
    return false;
  }
  // A "NeedResponse" that is absent, false or not a truth value asks for no answer.
  const bool need_response = request.GetNeedResponse();
  if (has_parameter && need_response && response.GetResult() != "Success") {
    response.Root()[kParameter] = *FindParameter(request);
  }
  try {
    if (need_response) SendResponse(channel, response, arrived);
  } catch (const TavrinException& e) {
    TAVRIN_LOG_ERROR(kSource, "Tavrin::Processor::ProcessingThread",
                     "Send response packet failed: %s", e.what());
  }
  // With no request waiting the answer leaves now, not after the teardown of this request and
  // its answer.
  if (answer_batch_ != nullptr && QueuedRequests() == 0) answer_batch_->Flush();
  return true;
}

void Processor::SendResponse(TransChannel& channel, const Package& response,
                             const std::string* arrived) {
  if (StopFlag) return;
  // Written once, for the frame and the log line; the line is logged after the send, so that
  // writing it does not delay the answer.
  const std::string frame = AnswerFrame(response, arrived);
  {
    // Held only while more requests wait: the last answer of a run is written at once, and with
    // it what the batch holds, so that the send finishes on this thread (no worker is woken for
    // its completion) and nothing is left to flush. The channel forwards to its private part and
    // reports false without one.
    plat::SendBatch::Holding held(QueuedRequests() != 0 ? answer_batch_ : nullptr);
    (void)channel.DoSend(frame.data(), static_cast<int>(frame.size()));
  }
  TAVRIN_LOG_INFO(kSource, "Tavrin::Processor::ProcessingThread", "Response: %s",
                  frame.c_str() + frame.find('\n', 1) + 1);
}

// ---- Dispatch into the plugin and route registration ----------------------------------------

bool Processor::ProcessingFun(const Package& request, Package& response, std::string type) {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::ProcessingFun");
  try {
    if (type == "Ability") {
      if (StopFlag) return false;
      const Parameter entry = request.ViewParameter().Get("Actions").Get(PluginName);
      if (entry.Value().empty()) {
        WriteFailure(response, "Action [" + PluginName + "] is not defined");
      } else if (request.GetNeedResponse()) {
        Parameter result;
        OnAbility(request, entry, &result);
        WriteSuccess(response, result);
      } else {
        OnAbility(request, entry, nullptr);
      }
    } else if (type == "Query") {
      Parameter result;
      OnQuery(request, request.ViewParameter(), &result);
      WriteSuccess(response, result);
    } else if (type == "Event") {
      if (request.GetNeedResponse()) {
        Parameter result;
        OnEvent(request, request.ViewParameter(), &result);
        WriteSuccess(response, result);
      } else {
        OnEvent(request, request.ViewParameter(), nullptr);
      }
    } else {
      WriteFailure(response, "Request type error.");
    }
  } catch (const TavrinException& e) {
    WriteFailure(response, e.what());
  }
  TAVRIN_TRACE_END(trace, "True");
  return true;
}

std::string Processor::CreateRegisterPkg(const char* sender) const {
  TAVRIN_TRACE(trace, kSource, "Tavrin::Processor::CreateRegisterPkg");
  Package package;
  Json::Value& root = package.Root();
  root["Sequence"] = "SEQ" + Package::GenSequence();
  root["Receiver"] = "Platform";
  const std::string number = Package::GenSequence();
  const std::string name = sender != nullptr ? std::string(sender) : PluginName;
  root["SessionId"] = name + number;
  root["Sender"] = name;
  root["MsgType"] = "Request";
  root["Timeout"] = Json::Value(5u);
  root["ReqType"] = "RegTrace";
  const std::string text = package.ToString();
  TAVRIN_TRACE_END(trace, "%s", text.c_str());
  return package.ToFramedString();
}

}  // namespace Tavrin
