// Round trips through the module: this process plays the router, and sends Event requests that
// ask for an answer (about 250 bytes of JSON) to the module running in pagegate-host; the
// module answers each one. Measured sequentially (p50 and p99 of one round trip) and pipelined
// (64 requests in flight, answers per second).
//
// Beside it, in the same run and with the same measuring code, the floor: a framed loopback
// echo in a thread of this process that connects as the module does, reads each request with
// JsonCpp, clones it, swaps sender and receiver and writes it back. Two floors: one that builds
// its JsonCpp reader and writer once (as the module does), one that builds them per message.
// The module's benchmarks report their figures as ratios to the first floor that ran before
// them (run the floors first, as the definition order here does).
//
// A third peer measures the module's thread path itself: the same echo, but each request goes
// the way it goes in the module, from the thread that reads the socket to a thread that parses
// it and on to a thread that turns it around and sends the answer, one signal per hand-off.
// The module's figures are also given as ratios to it: what the module costs beyond the
// hand-offs its threads make.
//
// Each peer is warmed up before its first benchmark: it answers sequential round trips for
// TAVRIN_BENCH_WARMUP_MS (default 2000) that are not measured. What is measured is the steady
// state: for about its first second of traffic the module's round trip is 20 to 50% slower,
// every step of it, while the system's scheduler settles on where the module's threads run
// (it is so after an idle pause as well, so it is the traffic, not the start of the process).
// The floors show no such phase; they are warmed up alike.
//
// The host's log level comes from TAVRIN_BENCH_LOG_LEVEL (default warn); its output goes to a
// file in the temporary folder.

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/transport/StringBuf.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "platform/TcpClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInFlight = 64;
constexpr int kWaitMs = 20000;

const char kRequest[] =
    R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"OnWebSocketReceive",)"
    R"("Parameter":{"Func":"WHITEBOARD_SCAN_ACTIVATE","Param":{"Mode":"scan"}}},)"
    R"("Receiver":"Business_PageGate","ReqType":"Event","Sender":"PageGate",)"
    R"("Sequence":"SEQ482913","SessionId":"PageGate731904","Timeout":5})";

std::string Frame(const std::string& payload) {
  return "\n" + std::to_string(payload.size()) + "\n" + payload;
}

// Payloads cut out of one connection's bytes.
class Frames {
 public:
  Frames() : stream_(&buffer_) {}
  // Reads until at least one payload is there; false when the connection failed.
  bool Next(Tavrin::plat::Connection& connection, std::string* payload) {
    char chunk[8192];
    while (pending_.empty()) {
      const int n = connection.Read(chunk, sizeof(chunk), kWaitMs);
      if (n <= 0) return false;
      stream_.write(chunk, n);
      for (std::string p = buffer_.ExtractPacket(nullptr); !p.empty();
           p = buffer_.ExtractPacket(nullptr)) {
        pending_.push_back(std::move(p));
      }
    }
    *payload = std::move(pending_.front());
    pending_.pop_front();
    return true;
  }

 private:
  Tavrin::StringBuf buffer_;
  std::ostream stream_;
  std::deque<std::string> pending_;
};

// One peer that answers requests: the module in pagegate-host, or the echo thread. The
// router's side of its connection is `connection`.
class Peer {
 public:
  virtual ~Peer() = default;
  bool ready() const { return connection.Valid(); }
  // One request out, its answer in; false when the connection failed.
  bool RoundTrip(const std::string& frame, std::string* answer) {
    return connection.WriteAll(frame.data(), static_cast<int>(frame.size())) &&
           frames.Next(connection, answer);
  }
  Tavrin::plat::Connection connection;
  Frames frames;
  std::string error;
  bool warmed_up = false;
};

class ModulePeer : public Peer {
 public:
  ModulePeer() {
    namespace fs = std::filesystem;
    const std::string bin = Tavrin::plat::ParentFolder(Tavrin::plat::ExecutablePath());
    const std::string host =
        Tavrin::plat::JoinPath(bin, Tavrin::plat::ProgramFileName("pagegate-host"));
    if (!Tavrin::plat::PathExists(host)) {
      error = "pagegate-host is not built beside the benchmark";
      return;
    }
    if (!Tavrin::plat::StartSockets().ok() || !listener_.Listen(0).ok()) {
      error = "cannot listen on loopback";
      return;
    }
    const char* level = std::getenv("TAVRIN_BENCH_LOG_LEVEL");
    Tavrin::plat::SpawnOptions options;
    log_path_ = (fs::temp_directory_path() / "tavrin-roundtrip-host.log").string();
    options.output_path = log_path_;
    std::error_code ignored;
    fs::remove(log_path_, ignored);
    host_ = Tavrin::plat::ChildProcess::Start(
        host,
        {"--addr", "tcp://127.0.0.1:" + std::to_string(listener_.Port()), "--log-level",
         level != nullptr ? level : "warn"},
        options, &error);
    if (!host_) return;
    connection = listener_.Accept(kWaitMs);
    std::string registration;
    if (!connection.Valid() || !frames.Next(connection, &registration)) {
      error = "the module did not connect and register";
      connection = Tavrin::plat::Connection();
    }
  }
  ~ModulePeer() override {
    if (host_) {
      host_->RequestStop();
      int code = 0;
      if (!host_->Wait(5000, &code)) host_->Kill();
    }
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
  }

 private:
  Tavrin::plat::Listener listener_;
  std::unique_ptr<Tavrin::plat::ChildProcess> host_;
  std::string log_path_;
};

// The floor: connects like the module and echoes each request, turned around, with JsonCpp.
class EchoPeer : public Peer {
 public:
  explicit EchoPeer(bool fresh_per_message) : fresh_(fresh_per_message) {
    if (!Tavrin::plat::StartSockets().ok() || !listener_.Listen(0).ok()) {
      error = "cannot listen on loopback";
      return;
    }
    thread_ = std::thread(&EchoPeer::Run, this, listener_.Port());
    connection = listener_.Accept(kWaitMs);
    if (!connection.Valid()) error = "the echo did not connect";
  }
  ~EchoPeer() override {
    stop_ = true;
    connection.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(std::uint16_t port) {
    Tavrin::plat::NameThisThread("echo");
    Tavrin::plat::TcpClient client;
    if (!client.Connect(0x7F000001u, port).ok()) return;
    Tavrin::StringBuf buffer;
    std::ostream stream(&buffer);
    Json::CharReaderBuilder reader_builder;
    Json::StreamWriterBuilder writer_builder;
    writer_builder["indentation"] = "";
    std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
    std::unique_ptr<Json::StreamWriter> writer(writer_builder.newStreamWriter());
    char chunk[8192];
    std::string out;
    while (!stop_) {
      const int n = client.Read(chunk, sizeof(chunk), 200);
      if (n == Tavrin::plat::TcpClient::kTimedOut) continue;
      if (n <= 0) return;
      stream.write(chunk, n);
      out.clear();
      for (std::string p = buffer.ExtractPacket(nullptr); !p.empty();
           p = buffer.ExtractPacket(nullptr)) {
        if (fresh_) {
          reader.reset(reader_builder.newCharReader());
          writer.reset(writer_builder.newStreamWriter());
        }
        Json::Value request;
        std::string errors;
        if (!reader->parse(p.data(), p.data() + p.size(), &request, &errors)) return;
        Json::Value answer = request;
        answer["Sender"] = request["Receiver"];
        answer["Receiver"] = request["Sender"];
        std::ostringstream text;
        writer->write(answer, &text);
        out += Frame(text.str());
      }
      if (!out.empty() && !client.WriteAll(out.data(), static_cast<int>(out.size()))) return;
    }
  }

  bool fresh_;
  std::atomic<bool> stop_{false};
  Tavrin::plat::Listener listener_;
  std::thread thread_;
};

// A queue between two threads: one signal per item, no polling.
template <typename T>
class HandOff {
 public:
  void Put(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  // False once stopped.
  bool Take(T* item) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || stopped_; });
    if (items_.empty()) return false;
    *item = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool stopped_ = false;
};

// The echo along the module's thread path: a reading thread cuts the frames out, a second
// parses each one, a third turns it around with JsonCpp and sends it.
class HandOffEchoPeer : public Peer {
 public:
  HandOffEchoPeer() {
    if (!Tavrin::plat::StartSockets().ok() || !listener_.Listen(0).ok()) {
      error = "cannot listen on loopback";
      return;
    }
    if (!client_.Connect(0x7F000001u, listener_.Port()).ok()) {
      error = "the echo did not connect";
      return;
    }
    connection = listener_.Accept(kWaitMs);
    if (!connection.Valid()) {
      error = "the echo did not connect";
      return;
    }
    reader_ = std::thread(&HandOffEchoPeer::Read, this);
    parser_ = std::thread(&HandOffEchoPeer::Parse, this);
    answerer_ = std::thread(&HandOffEchoPeer::Answer, this);
  }
  ~HandOffEchoPeer() override {
    stop_ = true;
    texts_.Stop();
    requests_.Stop();
    connection.Close();
    for (std::thread* thread : {&reader_, &parser_, &answerer_}) {
      if (thread->joinable()) thread->join();
    }
  }

 private:
  void Read() {
    Tavrin::plat::NameThisThread("handoff-read");
    Tavrin::StringBuf buffer;
    std::ostream stream(&buffer);
    char chunk[8192];
    while (!stop_) {
      const int n = client_.Read(chunk, sizeof(chunk), 200);
      if (n == Tavrin::plat::TcpClient::kTimedOut) continue;
      if (n <= 0) break;
      stream.write(chunk, n);
      for (std::string p = buffer.ExtractPacket(nullptr); !p.empty();
           p = buffer.ExtractPacket(nullptr)) {
        texts_.Put(std::move(p));
      }
    }
    texts_.Stop();
  }

  void Parse() {
    Tavrin::plat::NameThisThread("handoff-parse");
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string text;
    while (texts_.Take(&text)) {
      Json::Value request;
      std::string errors;
      if (!reader->parse(text.data(), text.data() + text.size(), &request, &errors)) break;
      requests_.Put(std::move(request));
    }
    requests_.Stop();
  }

  void Answer() {
    Tavrin::plat::NameThisThread("handoff-answer");
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    Json::Value request;
    while (requests_.Take(&request)) {
      Json::Value answer = request;
      answer["Sender"] = request["Receiver"];
      answer["Receiver"] = request["Sender"];
      std::ostringstream text;
      writer->write(answer, &text);
      const std::string frame = Frame(text.str());
      if (!client_.WriteAll(frame.data(), static_cast<int>(frame.size()))) break;
    }
  }

  std::atomic<bool> stop_{false};
  Tavrin::plat::Listener listener_;
  Tavrin::plat::TcpClient client_;
  HandOff<std::string> texts_;
  HandOff<Json::Value> requests_;
  std::thread reader_;
  std::thread parser_;
  std::thread answerer_;
};

int WarmUpMs() {
  const char* text = std::getenv("TAVRIN_BENCH_WARMUP_MS");
  return text != nullptr ? std::max(0, std::atoi(text)) : 2000;
}

// Whether the peer can be measured; before its first measurement it answers unmeasured
// sequential round trips, and a peer whose connection fails meanwhile is not ready.
bool ReadyAndWarm(Peer& peer) {
  if (!peer.ready() || peer.warmed_up) return peer.ready();
  peer.warmed_up = true;
  const std::string frame = Frame(kRequest);
  std::string answer;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(WarmUpMs());
  while (Clock::now() < until) {
    if (!peer.RoundTrip(frame, &answer)) {
      peer.error = "the connection failed while warming up";
      peer.connection = Tavrin::plat::Connection();
      return false;
    }
  }
  return true;
}

// Figures of the floors that ran, for the module's ratios.
struct Figures {
  double p50_us = 0;
  double items_per_second = 0;
};
Figures g_floor;
Figures g_handoff;

enum class Role { kFloor, kHandOffFloor, kMeasured };

double Percentile(std::vector<double>* samples, double fraction) {
  if (samples->empty()) return 0;
  const std::size_t at =
      std::min(samples->size() - 1,
               static_cast<std::size_t>(fraction * static_cast<double>(samples->size())));
  std::nth_element(samples->begin(), samples->begin() + static_cast<std::ptrdiff_t>(at),
                   samples->end());
  return (*samples)[at];
}

void Sequential(benchmark::State& state, Peer& peer, Role role) {
  if (!ReadyAndWarm(peer)) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  const std::string frame = Frame(kRequest);
  std::vector<double> samples;
  std::string answer;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!peer.RoundTrip(frame, &answer)) {
      state.SkipWithError("the connection failed");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double p50 = Percentile(&samples, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = Percentile(&samples, 0.99);
  if (role == Role::kFloor) {
    g_floor.p50_us = p50;
    return;
  }
  if (g_floor.p50_us > 0) state.counters["p50_vs_floor"] = p50 / g_floor.p50_us;
  if (role == Role::kHandOffFloor) {
    g_handoff.p50_us = p50;
  } else if (g_handoff.p50_us > 0) {
    state.counters["p50_vs_handoff"] = p50 / g_handoff.p50_us;
  }
}

void Pipelined(benchmark::State& state, Peer& peer, Role role) {
  if (!ReadyAndWarm(peer)) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  const std::string frame = Frame(kRequest);
  std::string burst;
  for (int i = 0; i < kInFlight; ++i) burst += frame;
  if (!peer.connection.WriteAll(burst.data(), static_cast<int>(burst.size()))) {
    state.SkipWithError("the connection failed");
    return;
  }
  std::string answer;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!peer.frames.Next(peer.connection, &answer) ||
        !peer.connection.WriteAll(frame.data(), static_cast<int>(frame.size()))) {
      state.SkipWithError("the connection failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < kInFlight; ++i) {
    if (!peer.frames.Next(peer.connection, &answer)) break;
  }
  const double rate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["msg_per_s"] = rate;
  if (role == Role::kFloor) {
    g_floor.items_per_second = rate;
    return;
  }
  if (g_floor.items_per_second > 0) {
    state.counters["rate_vs_floor"] = rate / g_floor.items_per_second;
  }
  if (role == Role::kHandOffFloor) {
    g_handoff.items_per_second = rate;
  } else if (g_handoff.items_per_second > 0) {
    state.counters["rate_vs_handoff"] = rate / g_handoff.items_per_second;
  }
}

Peer& Floor() {
  static EchoPeer peer(false);
  return peer;
}
Peer& FloorFresh() {
  static EchoPeer peer(true);
  return peer;
}
Peer& HandOffFloor() {
  static HandOffEchoPeer peer;
  return peer;
}
Peer& Module() {
  static ModulePeer peer;
  return peer;
}

void BM_RoundTrip_Floor_Sequential(benchmark::State& state) {
  Sequential(state, Floor(), Role::kFloor);
}
void BM_RoundTrip_Floor_Pipelined64(benchmark::State& state) {
  Pipelined(state, Floor(), Role::kFloor);
}
void BM_RoundTrip_FloorFreshJsonPerMessage_Sequential(benchmark::State& state) {
  Sequential(state, FloorFresh(), Role::kMeasured);
}
void BM_RoundTrip_FloorFreshJsonPerMessage_Pipelined64(benchmark::State& state) {
  Pipelined(state, FloorFresh(), Role::kMeasured);
}
void BM_RoundTrip_HandOffFloor_Sequential(benchmark::State& state) {
  Sequential(state, HandOffFloor(), Role::kHandOffFloor);
}
void BM_RoundTrip_HandOffFloor_Pipelined64(benchmark::State& state) {
  Pipelined(state, HandOffFloor(), Role::kHandOffFloor);
}
void BM_RoundTrip_Module_Sequential(benchmark::State& state) {
  Sequential(state, Module(), Role::kMeasured);
}
void BM_RoundTrip_Module_Pipelined64(benchmark::State& state) {
  Pipelined(state, Module(), Role::kMeasured);
}

BENCHMARK(BM_RoundTrip_Floor_Sequential)->UseRealTime();
BENCHMARK(BM_RoundTrip_Floor_Pipelined64)->UseRealTime();
BENCHMARK(BM_RoundTrip_FloorFreshJsonPerMessage_Sequential)->UseRealTime();
BENCHMARK(BM_RoundTrip_FloorFreshJsonPerMessage_Pipelined64)->UseRealTime();
BENCHMARK(BM_RoundTrip_HandOffFloor_Sequential)->UseRealTime();
BENCHMARK(BM_RoundTrip_HandOffFloor_Pipelined64)->UseRealTime();
BENCHMARK(BM_RoundTrip_Module_Sequential)->UseRealTime();
BENCHMARK(BM_RoundTrip_Module_Pipelined64)->UseRealTime();

}  // namespace
