#include "framework/Package.h"

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/Log.h"
#include "platform/Random.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "Package";
constexpr char kGenSequence[] = "Tavrin::Package::GenSequence";

// Reading a key of a root that is not an object would make JsonCpp throw; such a message
// reads as if every key were absent. A null root becomes an object on the first read, as
// JsonCpp's operator[] makes it.
Json::Value* Member(Json::Value& root, const char* key) {
  if (!root.isNull() && !root.isObject()) return nullptr;
  return &root[key];
}

std::string ReadText(Json::Value& root, const char* key) {
  Json::Value* value = Member(root, key);
  if (value == nullptr || value->isNull()) return std::string();
  if (!value->isString() && !value->isNumeric() && !value->isBool()) return std::string();
  try {
    return value->asString();
  } catch (const Json::Exception&) {
    return std::string();
  }
}

// Readers and writers are not safe for concurrent use but cost more to build than a small
// message costs to read, so finished ones wait in a pool for the next call. A pool with a
// lock, rather than thread_local objects, because thread-local destructors in a module that
// the host may unload while its threads live on are not reliable with every tool chain.
// The pools are constant-initialised and never destroyed, so that a call made while the module's
// static objects are torn down still finds them; ReleaseCodecCache frees what they hold.
template <typename T>
class Pool {
 public:
  constexpr Pool() = default;

  std::unique_ptr<T> Take() {
    Lock lock(busy_);
    if (count_ == 0) return nullptr;
    return std::unique_ptr<T>(idle_[--count_]);
  }
  void Give(std::unique_ptr<T> item) {
    Lock lock(busy_);
    if (count_ < kMaxIdle) idle_[count_++] = item.release();
  }
  void Clear() {
    Lock lock(busy_);
    while (count_ > 0) delete idle_[--count_];
  }

 private:
  // A spin lock: it is held for a few instructions, and unlike std::mutex on every tool chain
  // it needs no destructor.
  class Lock {
   public:
    explicit Lock(std::atomic_flag& flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Lock() { flag_.clear(std::memory_order_release); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  static constexpr std::size_t kMaxIdle = 16;
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  T* idle_[kMaxIdle] = {};  // owned; guarded by busy_
  std::size_t count_ = 0;   // guarded by busy_
};

std::unique_ptr<Json::CharReader> NewReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// A writer with the stream it writes into, both reused.
struct Writer {
  Writer() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    writer.reset(builder.newStreamWriter());
  }
  std::unique_ptr<Json::StreamWriter> writer;
  std::ostringstream out;
};

Pool<Json::CharReader> g_readers;
Pool<Writer> g_writers;
static_assert(std::is_trivially_destructible_v<Pool<Writer>>, "the pools must outlive unload");

Pool<Json::CharReader>& Readers() { return g_readers; }
Pool<Writer>& Writers() { return g_writers; }

std::string WriteCompact(const Json::Value& value) {
  std::unique_ptr<Writer> writer = Writers().Take();
  if (!writer) writer = std::make_unique<Writer>();
  writer->out.str(std::string());
  writer->out.clear();
  writer->writer->write(value, &writer->out);
  std::string text = writer->out.str();
  Writers().Give(std::move(writer));
  return text;
}

// The process's random provider and the test source, behind one lock so that concurrent
// first calls acquire the provider once.
struct RandomState {
  std::mutex mutex;
  std::unique_ptr<plat::RandomProvider> provider;  // guarded by mutex; released at unload
  Package::RandomSource test_source;               // guarded by mutex
};

RandomState& Random() {
  static RandomState state;
  return state;
}

void LogDiagnostic(const std::string& text) {
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  TAVRIN_LOG_DEBUG(kSource, kGenSequence, "%s", line.c_str());
}

// The provider, acquired on first need; null when none can be had (tried again next time).
plat::RandomProvider* Provider(RandomState& state) {
  if (state.provider) return state.provider.get();
  try {
    state.provider = plat::RandomProvider::Acquire(LogDiagnostic);
  } catch (const std::exception&) {
    TAVRIN_LOG_ERROR(kSource, kGenSequence, "Tavrin::Package::GenSequence() throw an exception!");
  }
  return state.provider.get();
}

}  // namespace

// ---- Parameter ----

Parameter::Parameter() : value_(std::make_shared<Json::Value>()) {}

Parameter::Parameter(const Json::Value& value) : value_(std::make_shared<Json::Value>(value)) {}

Json::Value Parameter::GetValue() const { return *value_; }

std::string Parameter::GetString(const std::string& key) const {
  try {
    return (*value_)[key].asString();
  } catch (const Json::LogicError&) {
    return std::string();
  }
}

Parameter Parameter::Get(const std::string& key) const {
  try {
    return Parameter((*value_)[key]);
  } catch (const Json::LogicError&) {
    return Parameter();
  }
}

void Parameter::Set(const std::string& key, const std::string& text) {
  try {
    (*value_)[key] = text;
  } catch (const Json::LogicError&) {
  }
}

void Parameter::Set(const std::string& key, const Parameter& value) {
  try {
    Json::Value copy = *value.value_;  // first, so that setting a member to its own root works
    (*value_)[key] = std::move(copy);
  } catch (const Json::LogicError&) {
  }
}

std::string Parameter::ToString() const { return WriteCompact(*value_); }

// ---- Package ----

Package::Package() : root_(std::make_shared<Json::Value>()) {}

Package Package::Clone() const {
  Package copy;
  *copy.root_ = *root_;
  return copy;
}

bool Package::Empty() const { return root_->empty(); }

std::string Package::GetSessionId() const { return ReadText(*root_, "SessionId"); }
std::string Package::GetSequence() const { return ReadText(*root_, "Sequence"); }
std::string Package::GetSender() const { return ReadText(*root_, "Sender"); }
std::string Package::GetReceiver() const { return ReadText(*root_, "Receiver"); }
std::string Package::GetMsgType() const { return ReadText(*root_, "MsgType"); }
std::string Package::GetReqType() const { return ReadText(*root_, "ReqType"); }
std::string Package::GetResult() const { return ReadText(*root_, "Result"); }
std::string Package::GetErrCode() const { return ReadText(*root_, "ErrCode"); }
std::string Package::GetErrMsg() const { return ReadText(*root_, "ErrMsg"); }

bool Package::GetNeedResponse() const {
  Json::Value* value = Member(*root_, "NeedResponse");
  if (value == nullptr || (!value->isBool() && !value->isNumeric())) return false;
  try {
    return value->asBool();
  } catch (const Json::Exception&) {
    return false;
  }
}

Parameter Package::GetParameter() const {
  Json::Value* value = Member(*root_, "Parameter");
  return value == nullptr ? Parameter() : Parameter(*value);
}

void Package::SetParameter(const Parameter& parameter) {
  Json::Value copy = parameter.Value();  // first: the parameter may share this root
  Json::Value* value = Member(*root_, "Parameter");
  if (value != nullptr) *value = std::move(copy);
}

ParseResult Package::Parse(const std::string& text) {
  *root_ = Json::Value();
  ParseResult result;
  std::unique_ptr<Json::CharReader> reader = Readers().Take();
  try {
    if (!reader) reader = NewReader();
    const char* begin = text.data();
    result.ok = reader->parse(begin, begin + text.size(), root_.get(), &result.errors);
  } catch (const std::exception& e) {
    // The reader reports through its result; this is only memory running out.
    result.ok = false;
    result.errors = e.what();
  }
  if (result.ok) result.errors.clear();
  if (reader) Readers().Give(std::move(reader));
  return result;
}

std::string Package::ToString() const { return WriteCompact(*root_); }

void Package::ReleaseCodecCache() {
  Readers().Clear();
  Writers().Clear();
}

std::string Package::ToFramedString() const {
  const std::string text = ToString();
  std::string frame = "\n" + std::to_string(text.size()) + "\n";
  frame += text;
  return frame;
}

std::string Package::GenSequence() {
  std::uint32_t value = 0;
  RandomState& state = Random();
  Package::RandomSource test_source;
  plat::RandomProvider* provider = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.test_source) {
      test_source = state.test_source;
    } else {
      provider = Provider(state);
    }
  }
  if (test_source) {
    if (!test_source(&value)) value = 0;
  } else if (provider != nullptr) {
    // The provider is never released before unload, so drawing needs no lock.
    provider->Draw(&value, LogDiagnostic);
  }
  return std::to_string(value % 899999u + 100001u);
}

void Package::SetRandomSourceForTesting(RandomSource source) {
  RandomState& state = Random();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.test_source = std::move(source);
}

}  // namespace Tavrin
