// The receive pass over a 4 MiB stream of frames fed in 8,192-byte chunks (the size of one
// receive), beside two floors measured in the same run: one memcpy of the same 4 MiB into a
// block of that size (memcpy_GBps, ratio vs_memcpy), and the tighter memcpy of the same chunks
// into one receive-sized block that stays in the first-level cache (chunk_memcpy_GBps, ratio
// vs_chunk_memcpy). The pass copies every byte twice (into its block, out as a payload).
// Aims: 2 GB/s or more on 250-byte frames; at least half of memcpy on 64 KiB frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/transport/StringBuf.h"

namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::size_t kStreamBytes = 4 << 20;

std::string FrameStream(std::size_t payload_size) {
  std::string payload =
      R"({"MsgType":"Request","Parameter":{"Action":"OnWebSocketReceive","Text":")";
  while (payload.size() + 3 < payload_size) payload += static_cast<char>('a' + payload.size() % 26);
  payload += "\"}}";
  payload.resize(payload_size, ' ');
  const std::string frame = "\n" + std::to_string(payload.size()) + "\n" + payload;
  std::string stream;
  while (stream.size() < kStreamBytes) stream += frame;
  return stream;
}

// Seconds for one memcpy pass of `stream` in chunks into a block the size of one receive.
double MemcpySeconds(const std::string& stream) {
  std::vector<char> block(kChunk * 2);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, stream.size() - at);
      std::memcpy(block.data() + (at / kChunk % 2) * kChunk, stream.data() + at, n);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
}

// Seconds for one memcpy of the whole of `stream` into a block of its size.
double WholeMemcpySeconds(const std::string& stream) {
  std::vector<char> block(stream.size());
  std::memcpy(block.data(), stream.data(), stream.size());  // touch every page first
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    std::memcpy(block.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 20;
}

void RunPass(benchmark::State& state, std::size_t payload_size) {
  const std::string stream = FrameStream(payload_size);
  const double bytes_per_pass = static_cast<double>(stream.size());
  const double memcpy_rate = bytes_per_pass / MemcpySeconds(stream);
  const double whole_rate = bytes_per_pass / WholeMemcpySeconds(stream);
  Tavrin::StringBuf buffer;
  std::ostream out(&buffer);
  std::size_t payloads = 0;
  const std::function<void(std::string &&)> push = [&payloads](std::string&& payload) {
    benchmark::DoNotOptimize(payload.data());
    ++payloads;
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, stream.size() - at);
      Tavrin::ReceivePass(out, buffer, stream.data() + at, n, push);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double pass_rate = bytes / seconds;
  state.counters["pass_GBps"] = pass_rate / 1e9;
  state.counters["chunk_memcpy_GBps"] = memcpy_rate / 1e9;
  state.counters["vs_chunk_memcpy"] = pass_rate / memcpy_rate;
  state.counters["memcpy_GBps"] = whole_rate / 1e9;
  state.counters["vs_memcpy"] = pass_rate / whole_rate;
  state.counters["payloads"] = static_cast<double>(payloads);
}

void BM_ReceivePass_Frames250(benchmark::State& state) { RunPass(state, 250); }
BENCHMARK(BM_ReceivePass_Frames250);

void BM_ReceivePass_Frames64KiB(benchmark::State& state) { RunPass(state, 64 * 1024); }
BENCHMARK(BM_ReceivePass_Frames64KiB);

// The floor on its own, over the 250-byte stream.
void BM_Floor_MemcpyChunks(benchmark::State& state) {
  const std::string stream = FrameStream(250);
  std::vector<char> block(kChunk * 2);
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, stream.size() - at);
      std::memcpy(block.data() + (at / kChunk % 2) * kChunk, stream.data() + at, n);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_Floor_MemcpyChunks);

}  // namespace
