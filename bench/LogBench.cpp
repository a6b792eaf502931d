// Cost of a log line to its caller: an enabled Info line (formatted once and queued for the
// library's writer, which writes it whole to a file) beside its floor, the same text formatted
// with snprintf and written with fwrite; and a disabled Debug line, which must cost only the
// level test.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "hostlog/Log4.h"
#include "log/Log.h"
#include "platform/Process.h"

namespace {

constexpr const char* kSink = "/dev/null";

void BM_Log4_EnabledInfoLine(benchmark::State& state) {
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", kSink);
  Log4::Instance()->Reload();
  Log4::Instance()->SetLevel(LogLevel::kInfo);
  int i = 0;
  for (auto _ : state) {
    TAVRIN_LOG_INFO("Bench", "Tavrin::Bench::Line", "Socket=%d|AssignPort=%d", i, i + 1);
    ++i;
  }
  Tavrin::plat::SetEnv("LOGLIBRARY_FILE", nullptr);
  Log4::Instance()->Reload();
}
BENCHMARK(BM_Log4_EnabledInfoLine);

void BM_Floor_SnprintfFwriteLine(benchmark::State& state) {
  std::FILE* out = std::fopen(kSink, "a");
  int i = 0;
  for (auto _ : state) {
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "2026-01-01T00:00:00.000Z INFO  [1] Bench Tavrin::Bench::Line:1 "
                          "Socket=%d|AssignPort=%d\n",
                          i, i + 1);
    std::fwrite(line, 1, static_cast<std::size_t>(n), out);
    std::fflush(out);
    ++i;
  }
  std::fclose(out);
}
BENCHMARK(BM_Floor_SnprintfFwriteLine);

void BM_Log4_DisabledDebugLine(benchmark::State& state) {
  Log4::Instance()->SetLevel(LogLevel::kWarn);
  std::string expensive(200, 'x');
  for (auto _ : state) {
    TAVRIN_LOG_DEBUG("Bench", "Tavrin::Bench::Line", "%s", expensive.c_str());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Log4_DisabledDebugLine);

}  // namespace
