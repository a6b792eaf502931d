#include "framework/message/PackageCodec.h"

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <exception>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/Mutex.h"

namespace Tavrin::codec {

namespace {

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
  class TAVRIN_CAPABILITY("spin lock") SpinLock {
   public:
    void lock() TAVRIN_ACQUIRE() {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() TAVRIN_RELEASE() { flag_.clear(std::memory_order_release); }

   private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
  };
  class TAVRIN_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(SpinLock& spin) TAVRIN_ACQUIRE(spin) : spin_(spin) { spin_.lock(); }
    ~Lock() TAVRIN_RELEASE() { spin_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    SpinLock& spin_;
  };

  static constexpr std::size_t kMaxIdle = 16;
  SpinLock busy_;
  T* idle_[kMaxIdle] TAVRIN_GUARDED_BY(busy_) = {};  // owned
  std::size_t count_ TAVRIN_GUARDED_BY(busy_) = 0;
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

// The text of JsonCpp's compact stream writer.
std::string WriteWithJsonCpp(const Json::Value& value) {
  std::unique_ptr<Writer> writer = Writers().Take();
  if (!writer) writer = std::make_unique<Writer>();
  writer->out.str(std::string());
  writer->out.clear();
  writer->writer->write(value, &writer->out);
  std::string text = writer->out.str();
  Writers().Give(std::move(writer));
  return text;
}

// True when JsonCpp writes the text between quotes as it is: no byte below 0x20 or above
// 0x7F, no quote and no backslash.
bool NeedsNoEscape(const char* begin, const char* end) {
  for (const char* c = begin; c != end; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte > 0x7F || byte == '"' || byte == '\\') return false;
  }
  return true;
}

void AppendQuoted(const char* begin, const char* end, std::string* out) {
  if (NeedsNoEscape(begin, end)) {
    out->push_back('"');
    out->append(begin, end);
    out->push_back('"');
    return;
  }
  // Escapes are rare in messages and JsonCpp's rules for them are its own: it writes them.
  *out += WriteWithJsonCpp(Json::Value(begin, end));
}

bool HasComment(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
         value.hasComment(Json::commentAfter);
}

// Appends the text JsonCpp's compact writer gives for `value` (indentation "", the other
// settings its defaults): members in the order of the object's own map, no spaces, numbers
// and literals as JsonCpp formats them. JsonCpp's writer spends most of its time in its
// stream; this writes into one string. False, with `out` partly written, when the value
// holds a comment, which JsonCpp would write too.
bool AppendCompact(const Json::Value& value, std::string* out) {
  if (HasComment(value)) return false;
  switch (value.type()) {
    case Json::nullValue:
      *out += "null";
      return true;
    case Json::intValue:
      *out += std::to_string(value.asLargestInt());
      return true;
    case Json::uintValue:
      *out += std::to_string(value.asLargestUInt());
      return true;
    case Json::realValue:
      *out += Json::valueToString(value.asDouble(), 17, Json::PrecisionType::significantDigits);
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) AppendQuoted(begin, end, out);
      return true;
    }
    case Json::booleanValue:
      *out += value.asBool() ? "true" : "false";
      return true;
    case Json::arrayValue: {
      out->push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i != 0) out->push_back(',');
        if (!AppendCompact(value[i], out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Json::objectValue: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        AppendQuoted(name, end, out);
        out->push_back(':');
        if (!AppendCompact(*it, out)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return false;
}

// The members of a compact object text (as WriteCompact writes it: no spaces, nothing
// escaped), one after another.
class CompactMembers {
 public:
  explicit CompactMembers(std::string_view text) : text_(text) {}
  // False when the text does not start an object.
  bool Open() {
    if (text_.size() < 2 || text_.front() != '{') return false;
    at_ = 1;
    return true;
  }
  // The next member's name and its value's text; false at the object's end (*ended then) or
  // on anything a compact object text does not hold (*ended false).
  bool Next(std::string_view* name, std::string_view* value, bool* ended) {
    *ended = false;
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '}') {
      *ended = at_ + 1 == text_.size();
      return false;
    }
    if (first_) {
      first_ = false;
    } else if (text_[at_] == ',') {
      ++at_;
    } else {
      return false;
    }
    std::size_t end = 0;
    if (!SkipString(at_, &end) || end >= text_.size() || text_[end] != ':') return false;
    *name = text_.substr(at_ + 1, end - at_ - 2);
    const std::size_t begin = end + 1;
    if (!SkipValue(begin, &end)) return false;
    *value = text_.substr(begin, end - begin);
    at_ = end;
    return true;
  }

 private:
  // A string from `at`, its closing quote included; *end is past it.
  bool SkipString(std::size_t at, std::size_t* end) const {
    if (at >= text_.size() || text_[at] != '"') return false;
    for (std::size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') return false;  // never in a compact text of this writer's plain form
      if (text_[i] == '"') {
        *end = i + 1;
        return true;
      }
    }
    return false;
  }
  // A value from `at` up to the ',' or '}' after it, at the object's own depth.
  bool SkipValue(std::size_t at, std::size_t* end) const {
    int depth = 0;
    std::size_t i = at;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        if (!SkipString(i, &i)) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    *end = i;
    return i > at && i < text_.size() && depth == 0;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool first_ = true;
};

// The member names every message repeats. A member read under one of them refers to the
// constant (a static name, in JsonCpp's terms) instead of a copy of its own, and so do its
// clones: reading, cloning and freeing a message allocate nothing for these names. Values
// holding them must not outlive the module, as no value of the module does.
constexpr std::string_view kKnownNames[] = {
    "Action",    "Actions",  "ErrCode", "ErrMsg", "Func",   "MsgType",  "NeedResponse", "Param",
    "Parameter", "Receiver", "ReqType", "Result", "Sender", "Sequence", "SessionId",    "Timeout",
};

const char* FindKnownName(const char* begin, const char* end) {
  const std::string_view name(begin, static_cast<std::size_t>(end - begin));
  for (const std::string_view known : kKnownNames) {
    if (known == name) return known.data();  // a literal's text: NUL-terminated
  }
  return nullptr;
}

// Reads the plain JSON that messages are made of into the value JsonCpp's reader (with the
// settings above) builds from the same text: objects, arrays, strings without escapes,
// integers of up to 18 digits, true, false and null, with JsonCpp's four white-space bytes
// in between; text after the first value is ignored, as JsonCpp ignores it. Anything else
// (an escape, a fraction or exponent, a comment, a trailing comma, a leading zero, deep
// nesting, any error) makes it give up, and the text is left to JsonCpp, so that every text
// still reads exactly as JsonCpp reads it. JsonCpp's reader spends most of a small
// message's time on its tokens; this one builds the values directly.
//
// Reading over an earlier message (`over_earlier`), an object that is there already keeps its
// members: a member named again gets its new value in place, so that a message of the same
// shape as the one before it allocates nothing for its objects and members. That holds while
// the text names each object's members in byte order, each once, and names all of them; at
// anything else the reading stops (OverFailed) for the text to be read anew into a cleared root.
class PlainReader {
 public:
  PlainReader(const char* begin, const char* end, bool over_earlier)
      : at_(begin), end_(end), over_earlier_(over_earlier) {}

  // False when the text is not plain, or not read over the earlier message (OverFailed);
  // `root` then holds part of it.
  bool Read(Json::Value* root) { return ReadValue(root, 0); }
  bool OverFailed() const { return over_failed_; }
  // After a Read that succeeded: whether the compact writer gives the whole text back, which
  // it does when nothing read was in a form of its own (spaces, members out of order or
  // repeated, bytes the writer escapes, "-0") and the value ends the text.
  bool Compact() const { return compact_ && at_ == end_; }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxDigits = 18;  // always within a signed 64-bit integer

  void SkipSpaces() {
    const char* start = at_;
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
    if (at_ != start) compact_ = false;
  }

  // At a quote: the bytes up to the closing quote, which is passed.
  // Also notes a byte that the writer escapes (below 0x20 or above 0x7F), in the same pass.
  bool ReadString(const char** begin, const char** end) {
    const char* start = ++at_;
    bool plain = true;
    for (; at_ != end_; ++at_) {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') break;
      if (byte == '\\') return false;
      plain &= byte >= 0x20 && byte <= 0x7F;
    }
    if (at_ == end_) return false;
    *begin = start;
    *end = at_++;
    compact_ &= plain;
    return true;
  }

  bool ReadLiteral(const char* word, std::size_t length, Json::Value value, Json::Value* out) {
    if (static_cast<std::size_t>(end_ - at_) < length ||
        std::char_traits<char>::compare(at_, word, length) != 0) {
      return false;
    }
    at_ += length;
    *out = std::move(value);
    return true;
  }

  bool ReadInteger(Json::Value* out) {
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    Json::Int64 magnitude = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      if (at_ - digits == kMaxDigits) return false;
      magnitude = magnitude * 10 + (*at_ - '0');
      ++at_;
    }
    const std::ptrdiff_t count = at_ - digits;
    if (count == 0 || (count > 1 && *digits == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    if (negative && magnitude == 0) compact_ = false;  // written "0"
    *out = Json::Value(negative ? -magnitude : magnitude);
    return true;
  }

  // Passes `close` and the spaces before it; false, passing only the spaces, at anything else.
  bool Closes(char close) {
    SkipSpaces();
    if (at_ == end_ || *at_ != close) return false;
    ++at_;
    return true;
  }

  // After a member or an element: passes a comma or `close` (setting *closed), with the
  // spaces around it; false at anything else.
  bool AfterItem(char close, bool* closed) {
    SkipSpaces();
    if (at_ == end_ || (*at_ != ',' && *at_ != close)) return false;
    *closed = *at_++ == close;
    SkipSpaces();
    return true;
  }

  bool ReadObject(Json::Value* out, int depth) {
    ++at_;
    const bool over = over_earlier_ && out->isObject() && !HasComment(*out);
    if (over) {
      out->setOffsetStart(0);
      out->setOffsetLimit(0);
    } else {
      *out = Json::Value(Json::objectValue);
    }
    if (Closes('}')) {
      if (over) out->clear();
      return true;
    }
    std::string_view previous;
    // Read over an earlier object, its members come in the same order as the text names them:
    // the one named now is the next of them, unless it is new here.
    Json::Value::iterator earlier = over ? out->begin() : Json::Value::iterator();
    for (bool closed = false; !closed;) {
      const char* name = nullptr;
      const char* name_end = nullptr;
      if (at_ == end_ || *at_ != '"' || !ReadString(&name, &name_end)) return false;
      // The writer gives the members in the object's own order, which is byte order of the
      // names (the shorter first where one begins the other), each name once.
      const std::string_view current(name, static_cast<std::size_t>(name_end - name));
      if (previous.data() != nullptr && !(previous < current)) {
        // Read over an earlier object, a name out of order could be one of its own members
        // named twice.
        if (over) return OverFails();
        compact_ = false;
      }
      previous = current;
      SkipSpaces();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      Json::Value* member = nullptr;
      if (over && earlier != out->end()) {
        const char* key_end = nullptr;
        const char* key = earlier.memberName(&key_end);
        const std::string_view earlier_name(key, static_cast<std::size_t>(key_end - key));
        if (earlier_name < current) return OverFails();  // not named again
        if (earlier_name == current) {
          member = &*earlier;
          ++earlier;
        }
      }
      // A repeated name reads into the same member, so the last value stays, as with JsonCpp.
      if (member == nullptr) member = NewMember(out, name, name_end);
      if (!ReadValue(member, depth) || !AfterItem('}', &closed)) return false;
    }
    // Any more of the earlier object's members were not named again.
    if (over && earlier != out->end()) return OverFails();
    return true;
  }

  bool OverFails() {
    over_failed_ = true;
    return false;
  }

  // A trailing comma is left to JsonCpp: the closing bracket after it is no value.
  bool ReadArray(Json::Value* out, int depth) {
    ++at_;
    *out = Json::Value(Json::arrayValue);
    if (Closes(']')) return true;
    bool closed = false;
    for (Json::ArrayIndex index = 0; !closed; ++index) {
      if (!ReadValue(&(*out)[index], depth) || !AfterItem(']', &closed)) return false;
    }
    return true;
  }

  bool ReadValue(Json::Value* out, int depth) {
    SkipSpaces();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return depth < kMaxDepth && ReadObject(out, depth + 1);
      case '[':
        return depth < kMaxDepth && ReadArray(out, depth + 1);
      case '"': {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!ReadString(&begin, &end)) return false;
        *out = Json::Value(begin, end);
        return true;
      }
      case 't':
        return ReadLiteral("true", 4, Json::Value(true), out);
      case 'f':
        return ReadLiteral("false", 5, Json::Value(false), out);
      case 'n':
        return ReadLiteral("null", 4, Json::Value(), out);
      default:
        if (*at_ == '-' || (*at_ >= '0' && *at_ <= '9')) return ReadInteger(out);
        return false;
    }
  }

  const char* at_;
  const char* end_;
  const bool over_earlier_;
  bool over_failed_ = false;
  bool compact_ = true;
};

}  // namespace

Json::Value* NewMember(Json::Value* object, const char* name, const char* end) {
  const char* known = FindKnownName(name, end);
  return known != nullptr ? &(*object)[Json::StaticString(known)] : object->demand(name, end);
}

bool WriteOver(std::string_view text, const Json::Value& over, std::string* out) {
  if (!over.isObject() || HasComment(over)) return false;
  CompactMembers members(text);
  if (!members.Open()) return false;
  out->push_back('{');
  bool first = true;
  auto separate = [&] {
    if (!first) out->push_back(',');
    first = false;
  };
  // Both lists are in byte order of their names, as the object's map orders them.
  auto next_over = over.begin();
  const auto over_done = over.end();
  std::string_view name;
  std::string_view value;
  bool ended = false;
  bool more = members.Next(&name, &value, &ended);
  for (;;) {
    const char* over_end = nullptr;
    const char* over_begin = next_over != over_done ? next_over.memberName(&over_end) : nullptr;
    const std::string_view written(over_begin, static_cast<std::size_t>(over_end - over_begin));
    if (over_begin != nullptr && (!more || written <= name)) {
      separate();
      AppendQuoted(over_begin, over_end, out);
      out->push_back(':');
      if (!AppendCompact(*next_over, out)) return false;
      if (more && written == name) more = members.Next(&name, &value, &ended);
      ++next_over;
      continue;
    }
    if (!more) break;
    separate();
    out->push_back('"');
    out->append(name);
    out->append("\":", 2);
    out->append(value);
    more = members.Next(&name, &value, &ended);
  }
  if (!ended) return false;
  out->push_back('}');
  return true;
}

std::string WriteCompact(const Json::Value& value) {
  std::string text;
  text.reserve(256);
  if (AppendCompact(value, &text)) return text;
  return WriteWithJsonCpp(value);
}

bool Read(const char* begin, const char* end, Json::Value* root, std::string* errors,
          bool* compact) {
  if (compact != nullptr) *compact = false;
  try {
    // A root that holds an object (the message read before, in a Package used again) is read
    // over; one it does not fit is cleared and read anew.
    bool plain_text = true;
    if (root->isObject()) {
      PlainReader over(begin, end, true);
      if (over.Read(root)) {
        if (compact != nullptr) *compact = over.Compact();
        return true;
      }
      plain_text = over.OverFailed();
    }
    if (plain_text) {
      PlainReader plain(begin, end, false);
      *root = Json::Value();
      if (plain.Read(root)) {
        if (compact != nullptr) *compact = plain.Compact();
        return true;
      }
    }
  } catch (const std::exception&) {
    // Memory ran out: JsonCpp's reader reports it below.
  }
  *root = Json::Value();
  std::unique_ptr<Json::CharReader> reader = Readers().Take();
  bool ok = false;
  try {
    if (!reader) reader = NewReader();
    ok = reader->parse(begin, end, root, errors);
  } catch (const std::exception& e) {
    // The reader reports through its result; this is only memory running out.
    ok = false;
    *errors = e.what();
  }
  if (ok) errors->clear();
  if (reader) Readers().Give(std::move(reader));
  return ok;
}

void ReleaseCache() {
  Readers().Clear();
  Writers().Clear();
}

}  // namespace Tavrin::codec
