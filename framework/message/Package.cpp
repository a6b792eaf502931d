#include "framework/message/Package.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "framework/message/PackageCodec.h"
#include "log/Log.h"
#include "platform/Mutex.h"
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

std::string TextOf(const Json::Value* value) {
  if (value == nullptr || value->isNull()) return std::string();
  if (!value->isString() && !value->isNumeric() && !value->isBool()) return std::string();
  try {
    return value->asString();
  } catch (const Json::Exception&) {
    return std::string();
  }
}

std::string ReadText(Json::Value& root, const char* key) { return TextOf(Member(root, key)); }

// The process's random provider and the test source, behind one lock so that concurrent
// first calls acquire the provider once.
struct RandomState {
  plat::Mutex mutex;
  std::unique_ptr<plat::RandomProvider> provider TAVRIN_GUARDED_BY(mutex);  // released at unload
  bool container_failed TAVRIN_GUARDED_BY(mutex) = false;
  Package::RandomSource test_source TAVRIN_GUARDED_BY(mutex);
  Package::ProviderAcquire acquire TAVRIN_GUARDED_BY(mutex);  // empty: the platform's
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
// The named key container comes first; an account without a loaded profile or a restricted
// token cannot have it, and every identifier would then be the same "100001", so a
// verify-only context serves instead, and from then on the container is not asked for again.
plat::RandomProvider* Provider(RandomState& state) TAVRIN_REQUIRES(state.mutex) {
  if (state.provider) return state.provider.get();
  try {
    using Context = plat::RandomProvider::Context;
    auto acquire = [&state](Context context) TAVRIN_REQUIRES(state.mutex) {
      return state.acquire ? state.acquire(context, LogDiagnostic)
                           : plat::RandomProvider::Acquire(LogDiagnostic, context);
    };
    if (!state.container_failed) {
      state.provider = acquire(Context::kNamedContainer);
      state.container_failed = state.provider == nullptr;
    }
    if (!state.provider) state.provider = acquire(Context::kVerifyOnly);
  } catch (const std::exception&) {
    TAVRIN_LOG_ERROR(kSource, kGenSequence, "Tavrin::Package::GenSequence() throw an exception!");
  }
  return state.provider.get();
}

}  // namespace

// ---- Parameter ----

struct Parameter::State {
  Json::Value owned;
  // A view reads this value of another tree, which `owner` keeps alive, instead of `owned`.
  const Json::Value* borrowed = nullptr;
  std::shared_ptr<const void> owner;

  const Json::Value& Read() const { return borrowed != nullptr ? *borrowed : owned; }
  // The value to write: a view becomes a copy of what it reads first.
  Json::Value& Write() {
    if (borrowed != nullptr) {
      owned = *borrowed;
      borrowed = nullptr;
      owner.reset();
    }
    return owned;
  }
};

Parameter::Parameter() : state_(std::make_shared<State>()) {}

Parameter::Parameter(const Json::Value& value) : state_(std::make_shared<State>()) {
  state_->owned = value;
}

Parameter::Parameter(std::shared_ptr<const void> owner, const Json::Value* value)
    : state_(std::make_shared<State>()) {
  state_->borrowed = value;
  state_->owner = std::move(owner);
}

const Json::Value* Parameter::Find(const std::string& key) const {
  const Json::Value& value = state_->Read();
  return value.isObject() ? value.find(key.data(), key.data() + key.size()) : nullptr;
}

Json::Value Parameter::GetValue() const { return state_->Read(); }

Json::Value Parameter::TakeValue() {
  if (state_.use_count() != 1 || state_->borrowed != nullptr) return state_->Read();
  Json::Value taken;
  taken.swap(state_->owned);
  return taken;
}

Json::Value& Parameter::Value() const { return state_->Write(); }

// A present member is only read; an absent one is added (as JsonCpp's operator[] adds it),
// which a view makes in a copy of its own.
std::string Parameter::GetString(const std::string& key) const {
  try {
    if (const Json::Value* member = Find(key)) return member->asString();
    return state_->Write()[key].asString();
  } catch (const Json::LogicError&) {
    return std::string();
  }
}

Parameter Parameter::Get(const std::string& key) const {
  try {
    if (const Json::Value* member = Find(key)) {
      return state_->borrowed != nullptr ? Parameter(state_->owner, member) : Parameter(*member);
    }
    return Parameter(state_->Write()[key]);
  } catch (const Json::LogicError&) {
    return Parameter();
  }
}

void Parameter::Set(const std::string& key, const std::string& text) {
  try {
    state_->Write()[key] = text;
  } catch (const Json::LogicError&) {
  }
}

void Parameter::Set(const std::string& key, const Parameter& value) {
  try {
    // First, so that setting a member to its own root works.
    Json::Value copy = value.state_->Read();
    state_->Write()[key] = std::move(copy);
  } catch (const Json::LogicError&) {
  }
}

std::string Parameter::ToString() const { return codec::WriteCompact(state_->Read()); }

// ---- Package ----

Package::Package() : root_(std::make_shared<Json::Value>()) {}

Package Package::Clone() const {
  Package copy;
  *copy.root_ = *root_;
  return copy;
}

Package Package::CloneWithout(const char* name) const {
  const Json::Value& root = *root_;
  const std::string_view left_out(name);
  if (!root.isObject() ||
      root.find(left_out.data(), left_out.data() + left_out.size()) == nullptr) {
    return Clone();
  }
  Package copy;
  Json::Value& target = *copy.root_;
  target = Json::Value(Json::objectValue);
  for (auto it = root.begin(); it != root.end(); ++it) {
    const char* end = nullptr;
    const char* member = it.memberName(&end);
    if (std::string_view(member, static_cast<std::size_t>(end - member)) == left_out) continue;
    *codec::NewMember(&target, member, end) = *it;
  }
  return copy;
}

bool Package::Empty() const { return root_->empty(); }

bool Package::PeekText(const char* key, std::string* text) const {
  const Json::Value& root = *root_;
  const Json::Value* value =
      root.isObject() ? root.find(key, key + std::char_traits<char>::length(key)) : nullptr;
  *text = TextOf(value);
  return value != nullptr;
}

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

Parameter Package::ViewParameter() const {
  const Json::Value* value = Member(*root_, "Parameter");
  return value == nullptr ? Parameter() : Parameter(root_, value);
}

void Package::SetParameter(const Parameter& parameter) {
  Json::Value copy = parameter.Value();  // first: the parameter may share this root
  Json::Value* value = Member(*root_, "Parameter");
  if (value != nullptr) *value = std::move(copy);
}

ParseResult Package::Parse(const std::string& text) {
  ParseResult result;
  result.ok = codec::Read(text.data(), text.data() + text.size(), root_.get(), &result.errors,
                          &result.compact);
  return result;
}

std::string Package::ToString() const { return codec::WriteCompact(*root_); }

void Package::ReleaseCodecCache() { codec::ReleaseCache(); }

std::string Package::ToFramedString() const { return Framed(ToString()); }

std::string Package::Framed(const std::string& text) {
  const std::string length = std::to_string(text.size());
  std::string frame;
  frame.reserve(length.size() + 2 + text.size());
  frame.append(1, '\n').append(length).append(1, '\n').append(text);
  return frame;
}

std::string Package::GenSequence() {
  std::uint32_t value = 0;
  RandomState& state = Random();
  Package::RandomSource test_source;
  plat::RandomProvider* provider = nullptr;
  {
    plat::MutexLock lock(state.mutex);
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

void Package::BuildRandomState() { (void)Random(); }

void Package::SetProviderAcquireForTesting(ProviderAcquire acquire) {
  RandomState& state = Random();
  plat::MutexLock lock(state.mutex);
  state.acquire = std::move(acquire);
  state.provider.reset();
  state.container_failed = false;
}

void Package::SetRandomSourceForTesting(RandomSource source) {
  RandomState& state = Random();
  plat::MutexLock lock(state.mutex);
  state.test_source = std::move(source);
}

}  // namespace Tavrin
