// Package::Parse plus ToString of one message beside its floor, bare JsonCpp reading and
// writing the same text with a reader and a writer built once. Each benchmark of a pair
// reports its time per message; the Package benchmark also times the floor in the same run
// and reports the ratio (vs_jsoncpp). Aim: at most 1.15.

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "framework/message/Package.h"

namespace {

const std::string& Message() {
  static const std::string text =
      R"({"MsgType":"Request","NeedResponse":true,"Parameter":{"Action":"OnWebSocketReceive",)"
      R"("Parameter":{"Func":"UPDATE-APP","Param":{"Name":"CanvasApp","Version":"2.4.17"}}},)"
      R"("ReqType":"Event","Receiver":"Business_PageGate","Sender":"Platform",)"
      R"("Sequence":"SEQ482913","SessionId":"Platform771204","Timeout":5})";
  return text;
}

// Bare JsonCpp with the same settings, reader and writer reused.
class Bare {
 public:
  Bare() {
    Json::CharReaderBuilder reader_builder;
    reader_builder["collectComments"] = false;
    reader_.reset(reader_builder.newCharReader());
    Json::StreamWriterBuilder writer_builder;
    writer_builder["indentation"] = "";
    writer_.reset(writer_builder.newStreamWriter());
  }
  std::string RoundTrip(const std::string& text) {
    Json::Value root;
    std::string errors;
    reader_->parse(text.data(), text.data() + text.size(), &root, &errors);
    out_.str(std::string());
    writer_->write(root, &out_);
    return out_.str();
  }

 private:
  std::unique_ptr<Json::CharReader> reader_;
  std::unique_ptr<Json::StreamWriter> writer_;
  std::ostringstream out_;
};

std::string PackageRoundTrip(const std::string& text) {
  Tavrin::Package package;
  package.Parse(text);
  return package.ToString();
}

template <typename F>
double NanosecondsPerCall(F&& f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / calls;
}

void BM_Package_ParseToString(benchmark::State& state) {
  const std::string& text = Message();
  Bare bare;
  for (auto _ : state) benchmark::DoNotOptimize(PackageRoundTrip(text));
  // The ratio from interleaved batches, so that both sides meet the same machine state.
  double package_ns = 0;
  double bare_ns = 0;
  for (int batch = 0; batch < 20; ++batch) {
    package_ns += NanosecondsPerCall([&] { return PackageRoundTrip(text); }, 500);
    bare_ns += NanosecondsPerCall([&] { return bare.RoundTrip(text); }, 500);
  }
  state.counters["package_ns"] = package_ns / 20;
  state.counters["jsoncpp_ns"] = bare_ns / 20;
  state.counters["vs_jsoncpp"] = package_ns / bare_ns;
}
BENCHMARK(BM_Package_ParseToString);

void BM_Floor_JsonCppReadWrite(benchmark::State& state) {
  const std::string& text = Message();
  Bare bare;
  for (auto _ : state) benchmark::DoNotOptimize(bare.RoundTrip(text));
}
BENCHMARK(BM_Floor_JsonCppReadWrite);

}  // namespace
