#pragma once

// StringBuf: the receive buffer of a channel, and the framing of the bus.
//
// Every message travels in a frame: a line feed, the payload length in bytes as 1 to 7 ASCII
// digits (leading zeros accepted), a line feed, then the payload. A channel writes each
// received chunk through a std::ostream bound to its StringBuf and then takes out every
// complete payload with ExtractPacket; ReceivePass does both, as the channel's receive
// completion needs it.
//
// All bytes live in one contiguous block taken from the C heap: 10,240 bytes at first, grown
// by 10,240 at a time, with the unread bytes moved to the front only once more than 5,120
// bytes in front of them have been read. The bytes past the write position are always zero.
//
// Thread-safety: none. One channel's buffer is used by one thread at a time (the worker that
// handles its receive completion).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace Tavrin {

class StringBuf : public std::basic_streambuf<char> {
 public:
  static constexpr std::uint32_t kBlockStep = 10240;
  static constexpr std::uint32_t kCompactAfter = 5120;

  // A zero-filled block of kBlockStep bytes, empty.
  StringBuf();
  ~StringBuf() override;
  StringBuf(const StringBuf&) = delete;
  StringBuf& operator=(const StringBuf&) = delete;

  // Takes the next complete payload out of the buffer; empty when there is none yet (an
  // incomplete frame stays and is scanned again next time) and for a frame of length 0
  // (which is consumed). Bytes that cannot belong to a frame are consumed and, when
  // `skipped` is not null, put into *skipped in stream order (it is cleared first); surplus
  // line feeds before a header are dropped without a report. Never reads past the readable
  // bytes.
  std::string ExtractPacket(std::string* skipped);

  // Drops every readable byte, as if read: what is left of a frame that a lost connection cut
  // off and that the next connection can never finish. Returns how many bytes went.
  std::size_t DiscardReadable() {
    const std::size_t count = Readable();
    setg(eback(), egptr(), egptr());
    return count;
  }

  // The size of the block in bytes.
  std::uint32_t Capacity() const { return capacity_; }
  // The number of bytes written and not yet taken out.
  std::size_t Readable() const { return static_cast<std::size_t>(egptr() - gptr()); }
  // Bytes consumed in front of the readable ones (what a move to the front would reclaim).
  std::size_t Consumed() const { return static_cast<std::size_t>(gptr() - eback()); }
  // True when every byte past the write position is zero.
  bool TailIsZero() const;

 protected:
  // Makes room for `c` and stores it: moves the unread bytes to the front when more than
  // kCompactAfter bytes have been consumed, else grows the block by kBlockStep. Returns c,
  // or end-of-file only when the block cannot be enlarged (then nothing changes).
  int_type overflow(int_type c) override;
  // Appends `count` bytes and makes them readable at once. Returns the number appended,
  // smaller than count only when the block could not be enlarged.
  std::streamsize xsputn(const char* s, std::streamsize count) override;
  // Puts the whole of [block, block + size) in the put area and empties the get area at its
  // start. Used by the constructor with the buffer's own block; any other block is ignored.
  std::basic_streambuf<char>* setbuf(char* block, std::streamsize size) override;

 private:
  bool Grow();

  char* block_ = nullptr;
  std::uint32_t capacity_ = 0;
};

// The receive pass of a channel: writes `size` bytes at `data` through `stream` (which must be
// bound to `buffer`), then calls ExtractPacket until it gives an empty payload and hands each
// payload to `push`, in stream order. Each call that skipped bytes logs one Warn line
// "Discarded packet data: %s" (source "TransChannelPrivate", function
// "Tavrin::TransChannelPrivate::SaveRecvData"). A zero-length frame ends the pass; the frames
// behind it come out on the next pass. A stream left failed by an earlier pass is cleared
// first. Requires: push is callable; only one thread uses buffer and stream at a time.
void ReceivePass(std::ostream& stream, StringBuf& buffer, const char* data, std::size_t size,
                 const std::function<void(std::string&& payload)>& push);

}  // namespace Tavrin
