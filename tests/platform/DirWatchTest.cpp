// The contract of the folder watch, run unchanged against whichever backend was built.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/DirWatch.h"
#include "platform/Mutex.h"
#include "tests/support/TestSupport.h"

namespace {

using Tavrin::plat::DirWatch;
using Tavrin::test::Scaled;
using Tavrin::test::TempFolder;

// Ends a blocked Wait after a deadline, so that a missing report fails the test instead of
// hanging it.
class Watchdog {
 public:
  explicit Watchdog(DirWatch* watch)
      : thread_([this, watch] {
          const auto deadline = std::chrono::steady_clock::now() + Scaled(5000);
          Tavrin::plat::MutexLock lock(mutex_);
          while (!done_) {
            // A wake-up before the deadline goes round to test done_ again. The second test of
            // done_ keeps a timeout that coincides with the destructor from firing.
            if (!cv_.WaitUntil(mutex_, deadline) && !done_) {
              fired_ = true;
              watch->Wake();
              break;
            }
          }
        }) {}
  // Setting done_ under the mutex means the notification cannot slip between the thread's test and
  // its wait. The lock is released before the join, because the thread must retake it to leave.
  ~Watchdog() {
    {
      Tavrin::plat::MutexLock lock(mutex_);
      done_ = true;
    }
    cv_.NotifyOne();
    thread_.join();
  }
  bool Fired() {
    Tavrin::plat::MutexLock lock(mutex_);
    return fired_;
  }

 private:
  Tavrin::plat::Mutex mutex_;
  Tavrin::plat::CondVar cv_;
  bool done_ TAVRIN_GUARDED_BY(mutex_) = false;
  bool fired_ TAVRIN_GUARDED_BY(mutex_) = false;
  // Declared last: members are initialised in declaration order, and the thread uses those above
  // as soon as it starts.
  std::thread thread_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class DirWatchTest : public ::testing::Test {
 protected:
  // The read is started here, before a test writes anything. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void StartWatch() {
    ASSERT_TRUE(watch_.Open(folder_.Path()).ok());
    ASSERT_TRUE(watch_.CreateWaitEvent().ok());
    ASSERT_TRUE(watch_.Read(1024).ok());
  }

  // Waits for the next completed read (the read must have been started).
  DirWatch::Outcome NextOutcome(DirWatch::Change* change, std::size_t next_buffer = 1024) {
    // If nothing arrives in time, the watchdog's Wake ends the Wait, Collect gives kNothing, and
    // the caller's comparison fails.
    Watchdog watchdog(&watch_);
    for (;;) {
      EXPECT_TRUE(watch_.Wait().ok());
      DirWatch::Outcome outcome = watch_.Collect(change);
      if (outcome != DirWatch::Outcome::kNothing || watchdog.Fired()) return outcome;
      // An empty outcome before the deadline starts another read and waits again. Once a change or
      // loss is returned no new read is started, so the caller does that before asking for the
      // next.
      EXPECT_TRUE(watch_.Read(next_buffer).ok());
    }
  }

  TempFolder folder_;
  DirWatch watch_;
};

TEST_F(DirWatchTest, ReportsWriteToFileInFolderWithItsLetterCase) {
  // Created before the watch opens, so that the append is the change under test.
  std::string file = folder_.Write("Script.LUA", "x = 1\n");
  StartWatch();
  Append(file, "y = 2\n");
  DirWatch::Change change;
  ASSERT_EQ(NextOutcome(&change), DirWatch::Outcome::kChange);
  EXPECT_EQ(change.action, DirWatch::Action::kModified);
  EXPECT_EQ(change.name, "Script.LUA");
}

TEST_F(DirWatchTest, WriteInSubFolderIsNotReported) {
  std::filesystem::create_directory(std::filesystem::path(folder_.Path()) / "sub");
  std::string inner = folder_.Write("sub/inner.txt", "a");
  std::string top = folder_.Write("top.txt", "a");
  StartWatch();
  // The inner write goes first, so that a report for it would tend to arrive ahead of the one for
  // top.txt.
  Append(inner, "b");
  Append(top, "b");
  DirWatch::Change change;
  ASSERT_EQ(NextOutcome(&change), DirWatch::Outcome::kChange);
  EXPECT_EQ(change.name, "top.txt");
}

TEST_F(DirWatchTest, BufferTooSmallForARecordReportsLostChanges) {
  std::string file = folder_.Write("a-rather-long-file-name-for-a-tiny-buffer.txt", "a");
  ASSERT_TRUE(watch_.Open(folder_.Path()).ok());
  ASSERT_TRUE(watch_.CreateWaitEvent().ok());
  // Eight bytes cannot hold even the 45-character name.
  ASSERT_TRUE(watch_.Read(8).ok());
  Append(file, "b");
  DirWatch::Change change;
  // Passing 8 keeps the buffer too small if NextOutcome has to start the read again.
  ASSERT_EQ(NextOutcome(&change, 8), DirWatch::Outcome::kLost);
  // A larger buffer takes the next change whole.
  ASSERT_TRUE(watch_.Read(1024).ok());
  Append(file, "c");
  ASSERT_EQ(NextOutcome(&change), DirWatch::Outcome::kChange);
  EXPECT_EQ(change.name, "a-rather-long-file-name-for-a-tiny-buffer.txt");
}

TEST_F(DirWatchTest, WakeEndsWaitWithoutAChangeAndIsKeptUntilTheWait) {
  StartWatch();
  watch_.Wake();  // before the wait: kept for it
  ASSERT_TRUE(watch_.Wait().ok());
  DirWatch::Change change;
  EXPECT_EQ(watch_.Collect(&change), DirWatch::Outcome::kNothing);

  // The wake may come before or during the wait; both must end it.
  std::thread waker([this] { watch_.Wake(); });
  EXPECT_TRUE(watch_.Wait().ok());
  waker.join();
  EXPECT_EQ(watch_.Collect(&change), DirWatch::Outcome::kNothing);
  // The read stays pending across wake-ups: a later write is still reported.
  ASSERT_TRUE(watch_.Read(1024).ok());
  std::string file = folder_.Write("late.txt", "a");
  // Creating the file and appending to it may each be reported, so only the name is checked, not
  // the action.
  Append(file, "b");
  ASSERT_EQ(NextOutcome(&change), DirWatch::Outcome::kChange);
  EXPECT_EQ(change.name, "late.txt");
}

TEST_F(DirWatchTest, CloseWithPendingReadReturnsAndLaterWritesAreHarmless) {
  StartWatch();
  watch_.Close();
  // A second Close on a closed watch must do no harm.
  watch_.Close();
  std::string file = folder_.Write("after.txt", "a");
  Append(file, "b");
  EXPECT_FALSE(watch_.Read(1024).ok());
}

TEST(DirWatchOpenTest, MissingFolderCannotBeOpened) {
  TempFolder folder;
  DirWatch watch;
  Tavrin::plat::SysError error = watch.Open(folder.Path() + "/missing");
  EXPECT_FALSE(error.ok());
  EXPECT_NE(error.code, 0);
}

}  // namespace
