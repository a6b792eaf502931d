// The tests' main: GoogleTest, and quiet logging unless LOGLIBRARY_LEVEL asks for more.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "hostlog/Log4.h"
#include "platform/ProcessStats.h"
#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("LOGLIBRARY_LEVEL") == nullptr) Log4::Instance()->SetLevel(LogLevel::kError);
#if TAVRIN_TESTS_OFF_MAIN_THREAD
  // Under wine a process that exits while another of its threads still runs now and then
  // dies at its exit, after every test passed. GoogleTest's per-thread storage on Windows
  // gives each thread that uses it (SCOPED_TRACE does) a watcher thread, which ends only once
  // the watched thread has ended. So the tests run on a thread of their own, and the process
  // exits once that thread's watcher, and whatever else the tests started, has ended.
  Tavrin::plat::ProcessStats start;
  const bool counted = Tavrin::plat::ReadProcessStats(Tavrin::plat::CurrentProcessId(), &start);
  int result = 1;
  std::thread runner([&result] { result = RUN_ALL_TESTS(); });
  runner.join();
  if (counted) {
    (void)Tavrin::test::WaitUntil(
        [&start] {
          Tavrin::plat::ProcessStats now;
          return !Tavrin::plat::ReadProcessStats(Tavrin::plat::CurrentProcessId(), &now) ||
                 now.threads <= start.threads;
        },
        2000);
  }
  return result;
#else
  return RUN_ALL_TESTS();
#endif
}
