#pragma once

// Package: one JSON message of the bus, and Parameter: the payload under its "Parameter" key.
//
// Both are cheap value handles on a shared JSON value: copies share the value and see each
// other's writes; Clone (Package) and the constructors and getters of Parameter copy deeply.
// Neither has a lock: a value shared between threads must not be written by one while another
// uses it.
//
// A Parameter may also be a view (Package::ViewParameter): it reads a member of a message
// itself and copies it on its first write, so that it behaves as a deep copy taken when it was
// made, as long as nobody writes that member of the message meanwhile. A view keeps the
// message's tree alive, and Get of a present member gives a view again.
//
// Getters of a Package look the key up in the mutable root, so an absent key is added with the
// value null (and appears, null, when the message is written later). A null value reads as ""
// or false; other values as JsonCpp's asString() / asBool() give them. Getters never throw: a
// root that is not an object, or a value that cannot be read as text or truth value (an
// object, an array; a text where a truth value is expected), reads as "" or false.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Random.h"

namespace Tavrin {

struct ParseResult {
  bool ok = false;
  std::string errors;  // the reader's formatted messages; empty on success
  // ToString() of what was read is the text itself, byte for byte (false when not sure), so
  // that a reader may use the text instead while the root stays as read.
  bool compact = false;
};

class Parameter {
 public:
  Parameter();                                   // JSON null
  explicit Parameter(const Json::Value& value);  // a deep copy of value

  Json::Value GetValue() const;  // a copy of the value
  // The value itself when no other Parameter shares it, which then holds null; otherwise a
  // copy, as GetValue.
  Json::Value TakeValue();
  // The shared value itself, for the framework's own writes (a view copies it first).
  Json::Value& Value() const;

  // Text of the member `key` (asString); an absent member is added as null and reads "".
  // A type error of the JSON library yields "".
  std::string GetString(const std::string& key) const;
  // A Parameter holding a deep copy of the member; null on a type error.
  Parameter Get(const std::string& key) const;
  // member := text / a deep copy of the other's value; a type error changes nothing.
  void Set(const std::string& key, const std::string& text);
  void Set(const std::string& key, const Parameter& value);

  std::string ToString() const;  // compact JSON, as Package::ToString

 private:
  friend class Package;
  struct State;
  // A view of `value`, a value of the tree that `owner` keeps alive.
  Parameter(std::shared_ptr<const void> owner, const Json::Value* value);
  // The member `key` when the value is an object that has it; otherwise null.
  const Json::Value* Find(const std::string& key) const;

  std::shared_ptr<State> state_;  // what copies share
};

class Package {
 public:
  Package();  // root JSON null, channel id 0

  // A new Package whose root is a deep copy of this one's; channel id 0.
  Package Clone() const;
  // The same, but without the root's member `name` (a NUL-terminated name): for a copy
  // whose member is written anew, which then never copies what it replaces.
  Package CloneWithout(const char* name) const;
  // The mutable root itself.
  Json::Value& Root() const { return *root_; }
  // True when the root is empty in JsonCpp's sense: null, {} or [].
  bool Empty() const;
  // Whether another Package or a Parameter view shares the root with this one.
  bool Shared() const { return root_.use_count() != 1; }

  std::string GetSessionId() const;
  std::string GetSequence() const;
  std::string GetSender() const;
  std::string GetReceiver() const;
  std::string GetMsgType() const;
  std::string GetReqType() const;
  std::string GetResult() const;
  std::string GetErrCode() const;
  std::string GetErrMsg() const;
  bool GetNeedResponse() const;
  // The text the getter of the member `key` gives, without adding the member: false, with
  // *text empty, when the root holds no such member (or is no object).
  bool PeekText(const char* key, std::string* text) const;
  // A Parameter holding a deep copy of the member "Parameter".
  Parameter GetParameter() const;
  // The same member as GetParameter gives, as a view (see above): no copy is made unless the
  // Parameter is written. For a message that nobody writes while the view is in use, such as a
  // request being dispatched.
  Parameter ViewParameter() const;
  // "Parameter" := a deep copy of the Parameter's value.
  void SetParameter(const Parameter& parameter);

  // Clears the root and reads `text` into it (comments dropped, text after the first value
  // ignored, a repeated member keeps the last value). Never throws; a text nested deeper than
  // the reader's limit gives ok false with the reader's message. A root that holds an object
  // is read over rather than cleared first where the text fits it (the same result, with fewer
  // allocations: see TransChannel::Reuse); so, as with clearing it, nothing may use a view of
  // the root's members meanwhile.
  ParseResult Parse(const std::string& text);
  // Compact JSON: no spaces, members in byte order of their names, no final line feed.
  std::string ToString() const;
  // "\n" + byte length of ToString() in decimal + "\n" + ToString().
  std::string ToFramedString() const;
  // The same frame around any message text.
  static std::string Framed(const std::string& text);

  int ChannelId() const { return channel_id_; }
  void SetChannelId(int id) { channel_id_ = id; }

  // A six-digit random text, "100001" to "999999": (v mod 899999) + 100001 for a random 32-bit
  // v, 0 when no random source is available. Thread-safe.
  static std::string GenSequence();

  // Frees the JSON readers and writers kept for reuse. For the module's unload, once no other
  // thread uses Package; later calls simply build new ones.
  static void ReleaseCodecCache();

  // The source GenSequence draws from. By default the platform's provider, acquired once per
  // process. A test installs its own; a source that returns false acts as "no provider" (v
  // stays 0). An empty function restores the default. Not for use while other threads draw.
  using RandomSource = std::function<bool(std::uint32_t* value)>;
  static void SetRandomSourceForTesting(RandomSource source);

  // How GenSequence acquires its provider; by default the platform's. It asks for the named
  // key container first and, when that cannot be had, for a verify-only context, and
  // remembers which one served: the container is not asked for again once it failed. A test
  // installs its own to make either fail; installing (an empty function restores the default)
  // drops the provider held and what was remembered. Not for use while other threads draw.
  using ProviderAcquire = std::function<std::unique_ptr<plat::RandomProvider>(
      plat::RandomProvider::Context context, const plat::RandomProvider::Diagnostic& diagnostic)>;
  static void SetProviderAcquireForTesting(ProviderAcquire acquire);

  // Builds the process-wide state GenSequence keeps (its lock; not the provider, which the
  // first draw acquires) now instead of at the first draw. It is destroyed in the reverse order
  // of its building, so an object whose constructor calls this outlives it: see the module's
  // holder of the plugin, whose destructor stops threads that draw sequences.
  static void BuildRandomState();

 private:
  std::shared_ptr<Json::Value> root_;
  int channel_id_ = 0;
};

}  // namespace Tavrin
