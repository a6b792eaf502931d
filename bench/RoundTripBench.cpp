// Round trips through the module: this process plays the router, and sends Event requests that
// ask for an answer (about 250 bytes of JSON) to the module running in pagegate-host; the
// module answers each one. Measured sequentially (p50 and p99 of one round trip) and pipelined
// (64 requests in flight, answers per second).
//
// Beside it, with the same measuring code, the floors: a framed loopback echo in a thread of
// this process that connects as the module does, reads each request with JsonCpp, clones it,
// swaps sender and receiver and writes it back (`Floor`, reader and writer built once as the
// module does; `FloorFresh`, built per message), and the same echo along the module's thread
// path (`HandOff`): from the thread that reads the socket to a thread that parses it and on to
// a thread that turns it around and sends the answer, one signal per hand-off, which is what
// the module costs with none of its own code.
//
// Each benchmark measures every peer it compares, in the same run and alternately: rounds in
// which each peer in turn answers for TAVRIN_BENCH_ROUND_MS (default 1000) after a short
// unmeasured start, TAVRIN_BENCH_ROUNDS times (default 10), so that a change in the machine's
// load meets all of them alike. Its ratios come from those figures only. Ten rounds, not fewer:
// the scheduler places a host's threads anew as they wake for a round, and where they land
// moves a host's figures by a tenth either way (the same build beside itself measured 0.99 to
// 1.09 over three rounds); over ten, the placements even out. The module runs twice,
// in two hosts at once, one at log level warn and one at info (the idle one uses no CPU).
//
// Each peer is warmed up before its first round: it answers sequential round trips for
// TAVRIN_BENCH_WARMUP_MS (default 2000) that are not measured. What is measured is the steady
// state: for about its first second of traffic the module's round trip is 20 to 50% slower,
// every step of it, while the system's scheduler settles on where the module's threads run
// (after an idle pause as well, hence the unmeasured start of every round). The floors show no
// such phase; they are warmed up alike.
//
// The hosts' log output goes to files in the temporary folder.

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
  // Payloads already read and not yet taken by Next.
  std::size_t Buffered() const { return pending_.size(); }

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
  // The host beside the benchmark, or `host` when given.
  explicit ModulePeer(const std::string& level, std::string host = std::string()) {
    namespace fs = std::filesystem;
    const std::string bin = Tavrin::plat::ParentFolder(Tavrin::plat::ExecutablePath());
    if (host.empty()) {
      host = Tavrin::plat::JoinPath(bin, Tavrin::plat::ProgramFileName("pagegate-host"));
    }
    if (!Tavrin::plat::PathExists(host)) {
      error = host + " does not exist";
      return;
    }
    if (!Tavrin::plat::StartSockets().ok() || !listener_.Listen(0).ok()) {
      error = "cannot listen on loopback";
      return;
    }
    Tavrin::plat::SpawnOptions options;
    log_path_ = (fs::temp_directory_path() /
                 ("tavrin-roundtrip-host-" + level + "-" + std::to_string(++count_) + "-" +
                  std::to_string(Tavrin::plat::CurrentThreadId()) + ".log"))
                    .string();
    options.output_path = log_path_;
    std::error_code ignored;
    fs::remove(log_path_, ignored);
    host_ = Tavrin::plat::ChildProcess::Start(
        host,
        {"--addr", "tcp://127.0.0.1:" + std::to_string(listener_.Port()), "--log-level", level},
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
  static inline int count_ = 0;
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

int EnvMs(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::max(0, std::atoi(text)) : fallback;
}
int WarmUpMs() { return EnvMs("TAVRIN_BENCH_WARMUP_MS", 2000); }
int RoundMs() { return EnvMs("TAVRIN_BENCH_ROUND_MS", 1000); }
int Rounds() { return std::max(1, EnvMs("TAVRIN_BENCH_ROUNDS", 10)); }
// The unmeasured start of every round of a peer: a tenth of the round.
int RoundStartMs() { return RoundMs() / 10; }

// Sequential round trips for `ms`; their times in µs are added to `samples` when given.
// False, with the peer's error set, when its connection failed.
bool SequentialFor(Peer& peer, int ms, std::vector<double>* samples) {
  const std::string frame = Frame(kRequest);
  std::string answer;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (Clock::time_point start = Clock::now(); start < until; start = Clock::now()) {
    if (!peer.RoundTrip(frame, &answer)) {
      peer.error = "the connection failed";
      peer.connection = Tavrin::plat::Connection();
      return false;
    }
    if (samples != nullptr) {
      samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  return true;
}

// Whether the peer can be measured; before its first round it answers unmeasured sequential
// round trips, and a peer whose connection fails meanwhile is not ready.
bool ReadyAndWarm(Peer& peer) {
  if (!peer.ready() || peer.warmed_up) return peer.ready();
  peer.warmed_up = true;
  return SequentialFor(peer, WarmUpMs(), nullptr);
}

// Keeps kInFlight requests outstanding for `ms` (a new request for every answer) and adds the
// answers and the seconds they took. False when the connection failed. The requests owed for
// the answers that one read brought leave together, in one write, as a router forwards what
// it has: one write per answer made this loop, not the peer, the limit of a fast peer.
bool PipelinedFor(Peer& peer, int ms, std::int64_t* answers, double* seconds) {
  const std::string frame = Frame(kRequest);
  std::string burst;
  for (int i = 0; i < kInFlight; ++i) burst += frame;
  std::string answer;
  bool ok = peer.connection.WriteAll(burst.data(), static_cast<int>(burst.size()));
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + std::chrono::milliseconds(ms);
  std::int64_t count = 0;
  int owed = 0;
  while (ok) {
    if ((count & 63) == 0 && Clock::now() >= until) break;  // the clock read now and then
    ok = peer.frames.Next(peer.connection, &answer);
    ++count;
    ++owed;
    if (ok && peer.frames.Buffered() == 0) {
      ok = peer.connection.WriteAll(burst.data(), static_cast<int>(frame.size()) * owed);
      owed = 0;
    }
  }
  const Clock::time_point end = Clock::now();
  // What is owed is not sent: the requests still in flight are kInFlight - owed.
  for (int i = owed; ok && i < kInFlight; ++i) ok = peer.frames.Next(peer.connection, &answer);
  if (!ok) {
    peer.error = "the connection failed";
    peer.connection = Tavrin::plat::Connection();
    return false;
  }
  *answers += count;
  *seconds += std::chrono::duration<double>(end - start).count();
  return true;
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const std::size_t at = std::min(
      samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                   samples.end());
  return samples[at];
}

// One peer of a comparison and its figures.
struct Contender {
  Contender(const char* n, Peer& p) : name(n), peer(p) {}
  const char* name;
  Peer& peer;
  std::vector<double> samples;  // sequential round trips, µs
  std::int64_t answers = 0;     // pipelined
  double seconds = 0;
  double P50() const { return Percentile(samples, 0.50); }
  double P99() const { return Percentile(samples, 0.99); }
  double Rate() const { return seconds > 0 ? static_cast<double>(answers) / seconds : 0; }
};

// Measures every contender in alternating rounds; false (the benchmark skipped) when one
// cannot be measured.
bool MeasureAlternately(benchmark::State& state, std::vector<Contender>& contenders,
                        bool pipelined) {
  for (Contender& c : contenders) {
    if (!ReadyAndWarm(c.peer)) {
      state.SkipWithError((std::string(c.name) + ": " + c.peer.error).c_str());
      return false;
    }
  }
  for (int round = 0; round < Rounds(); ++round) {
    for (Contender& c : contenders) {
      const bool ok = SequentialFor(c.peer, RoundStartMs(), nullptr) &&
                      (pipelined ? PipelinedFor(c.peer, RoundMs(), &c.answers, &c.seconds)
                                 : SequentialFor(c.peer, RoundMs(), &c.samples));
      if (!ok) {
        state.SkipWithError((std::string(c.name) + ": " + c.peer.error).c_str());
        return false;
      }
    }
  }
  return true;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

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
Peer& ModuleAtWarn() {
  static ModulePeer peer("warn");
  return peer;
}
Peer& ModuleAtInfo() {
  static ModulePeer peer("info");
  return peer;
}
// The log level of both hosts that BM_RoundTrip_OtherBuild compares: TAVRIN_BENCH_OTHER_LEVEL,
// "warn" (the default) or "info".
bool OtherBuildAtInfo() {
  const char* level = std::getenv("TAVRIN_BENCH_OTHER_LEVEL");
  return level != nullptr && std::string(level) == "info";
}
// Another build's host (TAVRIN_BENCH_OTHER_HOST, a path to its pagegate-host).
Peer& OtherModule() {
  const char* path = std::getenv("TAVRIN_BENCH_OTHER_HOST");
  static ModulePeer peer(OtherBuildAtInfo() ? "info" : "warn", path != nullptr ? path : "");
  return peer;
}

// The module at warn and at info beside both floors. Ratios: warn_p50_vs_handoff (goal: at
// most 1.1), warn_p99_vs_p50 (at most 2), info_p50_vs_warn (at most 1.1), warn_p50_vs_floor;
// and handoff_p99_vs_p50, the tail of the thread path itself on this machine, with no code of
// the module, to set warn_p99_vs_p50 beside.
void BM_RoundTrip_Sequential(benchmark::State& state) {
  std::vector<Contender> c = {{"floor", Floor()},
                              {"handoff", HandOffFloor()},
                              {"warn", ModuleAtWarn()},
                              {"info", ModuleAtInfo()}};
  for (auto _ : state) {
    if (!MeasureAlternately(state, c, false)) return;
  }
  const double floor = c[0].P50(), handoff = c[1].P50(), warn = c[2].P50(), info = c[3].P50();
  state.counters["floor_p50_us"] = floor;
  state.counters["handoff_p50_us"] = handoff;
  state.counters["warn_p50_us"] = warn;
  state.counters["warn_p99_us"] = c[2].P99();
  state.counters["info_p50_us"] = info;
  state.counters["warn_p50_vs_floor"] = Ratio(warn, floor);
  state.counters["warn_p50_vs_handoff"] = Ratio(warn, handoff);
  state.counters["warn_p99_vs_p50"] = Ratio(c[2].P99(), warn);
  state.counters["handoff_p99_vs_p50"] = Ratio(c[1].P99(), handoff);
  state.counters["info_p50_vs_warn"] = Ratio(info, warn);
}

// The same, 64 requests in flight. Ratios: warn_rate_vs_floor (goal: at least 1.5),
// info_rate_vs_warn (at least 0.9), warn_rate_vs_handoff.
void BM_RoundTrip_Pipelined64(benchmark::State& state) {
  std::vector<Contender> c = {{"floor", Floor()},
                              {"handoff", HandOffFloor()},
                              {"warn", ModuleAtWarn()},
                              {"info", ModuleAtInfo()}};
  for (auto _ : state) {
    if (!MeasureAlternately(state, c, true)) return;
  }
  const double floor = c[0].Rate(), handoff = c[1].Rate(), warn = c[2].Rate(), info = c[3].Rate();
  state.counters["floor_msg_per_s"] = floor;
  state.counters["handoff_msg_per_s"] = handoff;
  state.counters["warn_msg_per_s"] = warn;
  state.counters["info_msg_per_s"] = info;
  state.counters["warn_rate_vs_floor"] = Ratio(warn, floor);
  state.counters["warn_rate_vs_handoff"] = Ratio(warn, handoff);
  state.counters["info_rate_vs_warn"] = Ratio(info, warn);
}

// A change measured as this build's module against another build's (A/B), both at warn, in
// alternating rounds: other_p50_vs_this, other_p99_vs_this, other_rate_vs_this. Skipped unless
// TAVRIN_BENCH_OTHER_HOST names the other build's pagegate-host.
void BM_RoundTrip_OtherBuild(benchmark::State& state) {
  if (std::getenv("TAVRIN_BENCH_OTHER_HOST") == nullptr) {
    state.SkipWithError("TAVRIN_BENCH_OTHER_HOST is not set");
    return;
  }
  Peer& self = OtherBuildAtInfo() ? ModuleAtInfo() : ModuleAtWarn();
  std::vector<Contender> seq = {{"this", self}, {"other", OtherModule()}};
  std::vector<Contender> pipe = {{"this", self}, {"other", OtherModule()}};
  for (auto _ : state) {
    if (!MeasureAlternately(state, seq, false) || !MeasureAlternately(state, pipe, true)) return;
  }
  state.counters["this_p50_us"] = seq[0].P50();
  state.counters["other_p50_us"] = seq[1].P50();
  state.counters["other_p50_vs_this"] = Ratio(seq[1].P50(), seq[0].P50());
  state.counters["other_p99_vs_this"] = Ratio(seq[1].P99(), seq[0].P99());
  state.counters["this_msg_per_s"] = pipe[0].Rate();
  state.counters["other_msg_per_s"] = pipe[1].Rate();
  state.counters["other_rate_vs_this"] = Ratio(pipe[1].Rate(), pipe[0].Rate());
}

// What building a JsonCpp reader and writer per message would cost: the fresh floor beside the
// floor.
void BM_RoundTrip_FloorFreshJsonPerMessage(benchmark::State& state) {
  std::vector<Contender> seq = {{"floor", Floor()}, {"fresh", FloorFresh()}};
  std::vector<Contender> pipe = {{"floor", Floor()}, {"fresh", FloorFresh()}};
  for (auto _ : state) {
    if (!MeasureAlternately(state, seq, false) || !MeasureAlternately(state, pipe, true)) return;
  }
  state.counters["fresh_p50_us"] = seq[1].P50();
  state.counters["fresh_p50_vs_floor"] = Ratio(seq[1].P50(), seq[0].P50());
  state.counters["fresh_rate_vs_floor"] = Ratio(pipe[1].Rate(), pipe[0].Rate());
}

// One peer alone, sequentially, for as long as the benchmark runs (bench/wakeups.sh records
// the scheduler meanwhile); no ratios.
void Alone(benchmark::State& state, Peer& peer) {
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
  state.counters["p50_us"] = Percentile(samples, 0.50);
  state.counters["p99_us"] = Percentile(samples, 0.99);
}
// One peer alone, 64 in flight, in rounds of TAVRIN_BENCH_ROUND_MS for as long as the benchmark
// runs (for a profiler attached to the module); its rate.
void AlonePipelined(benchmark::State& state, Peer& peer) {
  if (!ReadyAndWarm(peer)) {
    state.SkipWithError(peer.error.c_str());
    return;
  }
  std::int64_t answers = 0;
  double seconds = 0;
  for (auto _ : state) {
    if (!PipelinedFor(peer, RoundMs(), &answers, &seconds)) {
      state.SkipWithError("the connection failed");
      return;
    }
  }
  state.counters["msg_per_s"] = seconds > 0 ? static_cast<double>(answers) / seconds : 0;
}
void BM_RoundTripAlone_HandOffFloor(benchmark::State& state) { Alone(state, HandOffFloor()); }
void BM_RoundTripAlone_Module(benchmark::State& state) { Alone(state, ModuleAtWarn()); }
void BM_RoundTripAlone_ModulePipelined(benchmark::State& state) {
  AlonePipelined(state, ModuleAtWarn());
}
void BM_RoundTripAlone_ModulePipelinedInfo(benchmark::State& state) {
  AlonePipelined(state, ModuleAtInfo());
}

BENCHMARK(BM_RoundTrip_Sequential)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_Pipelined64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_OtherBuild)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_FloorFreshJsonPerMessage)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripAlone_HandOffFloor)->UseRealTime();
BENCHMARK(BM_RoundTripAlone_Module)->UseRealTime();
BENCHMARK(BM_RoundTripAlone_ModulePipelined)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripAlone_ModulePipelinedInfo)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
