// The receive pass over an input cut into chunks of random sizes. The input is a script of
// frames and junk: the target builds the byte stream and the payloads it must yield, feeds the
// stream in chunks, and traps when the payloads differ in content or order. Junk is shaped so
// that it cannot open a header (each line feed in it is followed by a byte that is neither a
// digit nor a line feed), as a peer's garbage between whole frames would be dropped.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "framework/transport/StringBuf.h"

namespace {

struct Script {
  std::string stream;
  std::vector<std::string> payloads;
  int empty_frames = 0;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool DigitOrLineFeed(char c) { return c == '\n' || (c >= '0' && c <= '9'); }

void AddFrame(Reader& in, std::uint8_t control, Script& script) {
  const std::size_t length = in.Next() | (static_cast<std::size_t>((control >> 1) & 0x3F) << 8);
  std::string payload;
  payload.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    payload += static_cast<char>(in.Done() ? 'p' : in.Next());
  }
  std::string digits = std::to_string(length);
  digits.insert(0, std::min<std::size_t>((control >> 7) * 2, 7 - digits.size()), '0');
  script.stream += "\n" + digits + "\n" + payload;
  if (length == 0) {
    ++script.empty_frames;
  } else {
    script.payloads.push_back(payload);
  }
}

void AddJunk(Reader& in, std::uint8_t control, Script& script) {
  std::string junk;
  for (int i = control >> 1; i > 0 && !in.Done(); --i) junk += static_cast<char>(in.Next());
  for (std::size_t i = 0; i < junk.size(); ++i) {
    if (junk[i] == '\n' && (i + 1 == junk.size() || DigitOrLineFeed(junk[i + 1]))) junk[i] = 'x';
  }
  script.stream += junk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  std::uint32_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = (seed << 8) | in.Next();
  Script script;
  while (!in.Done()) {
    const std::uint8_t control = in.Next();
    if (control & 1) {
      AddFrame(in, control, script);
    } else {
      AddJunk(in, control, script);
    }
  }

  Tavrin::StringBuf buffer;
  std::ostream stream(&buffer);
  std::vector<std::string> got;
  const std::function<void(std::string &&)> push = [&got](std::string&& payload) {
    got.push_back(std::move(payload));
  };
  for (std::size_t at = 0; at < script.stream.size();) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t chunk =
        std::min<std::size_t>(1 + (seed >> 16) % 12000, script.stream.size() - at);
    Tavrin::ReceivePass(stream, buffer, script.stream.data() + at, chunk, push);
    at += chunk;
  }
  // Each empty frame ends a pass early; the frames behind it come out on the next passes.
  for (int i = 0; i <= script.empty_frames; ++i) {
    Tavrin::ReceivePass(stream, buffer, nullptr, 0, push);
  }
  if (got != script.payloads || buffer.Readable() != 0 || !buffer.TailIsZero()) {
    __builtin_trap();
  }
  return 0;
}
