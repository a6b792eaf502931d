#include "framework/transport/StringBuf.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "log/Log.h"

namespace Tavrin {

namespace {

constexpr char kSource[] = "TransChannelPrivate";
constexpr char kSaveRecvData[] = "Tavrin::TransChannelPrivate::SaveRecvData";
constexpr int kMaxDigits = 7;

bool IsDigit(char b) { return b >= '0' && b <= '9'; }

// A payload as a string of its own, copied in pieces of at most 1 KiB. A single large copy
// takes the C library's string-move instruction path, which some processors run at a small
// fraction of their copying speed when the source and the destination lie at certain
// distances within a page (payloads of 64 KiB came out at 3 GB/s instead of 40); pieces this
// small stay on the vector loops, which are fast at every distance.
std::string CopyOut(const char* start, std::size_t length) {
  constexpr std::size_t kPiece = 1024;
  if (length <= kPiece) return std::string(start, length);
  std::string payload;
  payload.reserve(length);
  for (std::size_t at = 0; at < length; at += kPiece) {
    payload.append(start + at, std::min(kPiece, length - at));
  }
  return payload;
}

}  // namespace

StringBuf::StringBuf() {
  block_ = static_cast<char*>(std::calloc(kBlockStep, 1));
  if (block_ != nullptr) capacity_ = kBlockStep;
  setbuf(block_, capacity_);
}

StringBuf::~StringBuf() { std::free(block_); }

bool StringBuf::TailIsZero() const {
  for (const char* p = pptr(); p < epptr(); ++p) {
    if (*p != 0) return false;
  }
  return true;
}

std::basic_streambuf<char>* StringBuf::setbuf(char* block, std::streamsize size) {
  if (block != block_ || size != static_cast<std::streamsize>(capacity_)) return this;
  setp(block_, block_ + capacity_);
  setg(block_, block_, block_);
  return this;
}

std::streamsize StringBuf::xsputn(const char* s, std::streamsize count) {
  const std::streamsize written = std::basic_streambuf<char>::xsputn(s, count);
  // Everything up to the write position is readable once the append returns.
  setg(eback(), gptr(), pptr());
  return written;
}

StringBuf::int_type StringBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const std::size_t consumed = static_cast<std::size_t>(gptr() - block_);
  const std::size_t readable = static_cast<std::size_t>(egptr() - gptr());
  std::size_t write;
  std::size_t read;
  if (consumed > kCompactAfter) {
    // The unread bytes include those of the append in progress, which are not readable yet.
    const std::size_t unread = static_cast<std::size_t>(pptr() - gptr());
    std::memmove(block_, gptr(), unread);
    std::memset(block_ + unread, 0, capacity_ - unread);
    write = unread;
    read = 0;
  } else {
    write = static_cast<std::size_t>(pptr() - block_);
    read = consumed;
    if (!Grow()) return traits_type::eof();
  }
  block_[write] = traits_type::to_char_type(c);
  setp(block_, block_ + capacity_);
  for (std::size_t left = write + 1; left > 0;) {
    const int step = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    pbump(step);
    left -= static_cast<std::size_t>(step);
  }
  setg(block_, block_ + read, block_ + read + readable);
  return c;
}

bool StringBuf::Grow() {
  std::uint32_t grown = capacity_ + kBlockStep;
  if (grown < capacity_) grown = UINT32_MAX;  // the step would not fit: ask for the largest
  if (grown == capacity_) return false;
  char* moved = static_cast<char*>(std::realloc(block_, grown));
  if (moved == nullptr) return false;
  std::memset(moved + capacity_, 0, grown - capacity_);
  block_ = moved;
  capacity_ = grown;
  return true;
}

std::string StringBuf::ExtractPacket(std::string* skipped) {
  if (skipped != nullptr) skipped->clear();
  const char* read = gptr();
  const char* const end = egptr();
  bool in_header = false;
  std::size_t length = 0;
  int digits = 0;
  for (const char* p = read; p < end; ++p) {
    if (!in_header) {
      // Idle, the read position is at p: everything up to the next line feed is junk.
      const char* lf = p;
      if (*p != '\n') {
        const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        lf = found != nullptr ? static_cast<const char*>(found) : end;
        if (skipped != nullptr) skipped->append(p, static_cast<std::size_t>(lf - p));
      }
      read = lf;
      p = lf;
      if (lf == end) break;
      in_header = true;
      continue;
    }
    const char b = *p;
    if (b == '\n' && digits > 0) {
      const char* const start = p + 1;
      if (static_cast<std::size_t>(end - start) < length) break;  // the payload is not all here
      setg(eback(), const_cast<char*>(start + length), egptr());
      return CopyOut(start, length);
    }
    if (b == '\n') {
      read = p;  // a run of line feeds collapses onto its last one, unreported
    } else if (IsDigit(b) && digits < kMaxDigits) {
      length = length * 10 + static_cast<std::size_t>(b - '0');
      ++digits;
    } else {
      if (skipped != nullptr) skipped->append(read, static_cast<std::size_t>(p + 1 - read));
      read = p + 1;
      in_header = false;
      digits = 0;
      length = 0;
    }
  }
  setg(eback(), const_cast<char*>(read), egptr());
  return std::string();
}

void ReceivePass(std::ostream& stream, StringBuf& buffer, const char* data, std::size_t size,
                 const std::function<void(std::string&& payload)>& push) {
  stream.clear();
  stream << std::string_view(data, size);
  std::string skipped;
  for (;;) {
    std::string payload = buffer.ExtractPacket(&skipped);
    if (!skipped.empty()) {
      TAVRIN_LOG_WARN(kSource, kSaveRecvData, "Discarded packet data: %s", skipped.c_str());
    }
    if (payload.empty()) return;
    push(std::move(payload));
  }
}

}  // namespace Tavrin
