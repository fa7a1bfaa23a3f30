// ThreadTest.cpp -- the thread base's started, stopped and terminated marks, parking and the exception hook.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "net/Thread.h"

namespace orvanti::net {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A run step that counts itself and stops after `runsPerStart` runs; it can
// be held inside a run to look at the marks while it runs.
class TCountingThread final : public TThread {
 public:
  ~TCountingThread() override {
    Release();
    Terminate();
    WaitFor();
  }
  std::atomic<int> runs{0};
  std::atomic<int> runsPerStart{1};
  std::atomic<bool> fail{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  std::atomic<std::thread::id> lastThread{};

  void Release() {
    std::lock_guard lock(m_);
    hold = false;
    cv_.notify_all();
  }

 protected:
  void Run() override {
    lastThread = std::this_thread::get_id();
    inside = true;
    {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, 3s, [this] { return !hold.load(); });
    }
    inside = false;
    const int n = ++runs;
    if (fail) throw std::runtime_error("run failed");
    if (n % runsPerStart == 0) Stop();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

TEST(ThreadMarks, CreatedStoppedAndNeverStartedIsHarmless) {
  TCountingThread t;
  EXPECT_TRUE(t.Stopped());
  EXPECT_FALSE(t.Terminated());
  EXPECT_EQ(t.StopMode(), TStopMode::smSuspend);
  t.WaitFor();  // nothing to wait for
  EXPECT_EQ(t.runs.load(), 0);
}

TEST(ThreadMarks, SuspendModeParksAndStartsAgainOnTheSameThread) {
  TCountingThread t;
  t.runsPerStart = 3;  // the run step repeats while the thread is not stopped
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.runs == 3 && t.Stopped(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(t.runs.load(), 3) << "a parked thread runs nothing";
  EXPECT_FALSE(t.Terminated());
  const auto first = t.lastThread.load();

  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.runs == 6 && t.Stopped(); }));
  EXPECT_EQ(t.lastThread.load(), first) << "the parked thread was woken, not replaced";

  t.Terminate();  // wakes the parked thread, which ends
  t.WaitFor();
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.Stopped());
  t.Start();  // ended for good
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(t.runs.load(), 6);
}

TEST(ThreadMarks, NotStoppedWhileRunning) {
  TCountingThread t;
  t.hold = true;
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.inside.load(); }));
  EXPECT_FALSE(t.Stopped());
  EXPECT_FALSE(t.Terminated());
  t.Release();
  ASSERT_TRUE(Eventually([&] { return t.Stopped(); }));
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(ThreadMarks, TerminateModeEndsAfterTheRun) {
  TCountingThread t;
  t.hold = true;
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.inside.load(); }));
  // Switching the mode while the run is on is how an abort lets the worker end for good.
  t.SetStopMode(TStopMode::smTerminate);
  EXPECT_EQ(t.StopMode(), TStopMode::smTerminate);
  t.Release();
  t.WaitFor();  // returns by itself: the thread ended
  EXPECT_TRUE(t.Terminated());
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(ThreadMarks, TerminateDuringARunEndsAfterIt) {
  TCountingThread t;
  t.hold = true;
  t.runsPerStart = 1000;  // the run would go on and on
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.inside.load(); }));
  t.Terminate();
  EXPECT_TRUE(t.Stopped());
  t.Release();
  t.WaitFor();
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(ThreadMarks, FailureGoesToTheHookAndEndsTheThread) {
  TCountingThread t;
  std::mutex m;
  std::string message;
  t.OnException = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::lock_guard lock(m);
      message = ex.what();
    }
  };
  t.fail = true;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.Stopped());
  std::lock_guard lock(m);
  EXPECT_EQ(message, "run failed");
}

TEST(ThreadMarks, FailingHookDoesNotKillTheProcess) {
  TCountingThread t;
  t.OnException = [](std::exception_ptr) { throw std::logic_error("hook"); };
  t.fail = true;
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Terminated());
}

TEST(NativeThread, JoinAndDetached) {
  std::atomic<int> done{0};
  {
    TNativeThread t;
    EXPECT_FALSE(t.Joinable());
    t.Start([&] { ++done; });
    EXPECT_TRUE(t.Joinable());
    t.Join();
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(done.load(), 1);
    t.Start([&] { ++done; });
  }  // joined by the destructor
  EXPECT_EQ(done.load(), 2);
  TNativeThread::StartDetached([&] { ++done; });
  EXPECT_TRUE(Eventually([&] { return done == 3; }));
}

TEST(NativeThread, FinishedThreadsCarryTheNextBodyAndJoinWaitsForTheBodyOnly) {
  // A body that ends leaves its thread parked; the next start takes a parked
  // thread instead of creating one.
  {
    TNativeThread t;
    t.Start([] {});
    t.Join();
  }
  std::this_thread::sleep_for(50ms);  // the thread reaches its parking place
  std::set<pid_t> existing;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    existing.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> watch = capture;
  pid_t ranOn = 0;
  TNativeThread t;
  t.Start([&ranOn, c = std::move(capture)] { ranOn = gettid() + *c; });
  t.Join();
  EXPECT_TRUE(existing.count(ranOn)) << "the body got a new thread " << ranOn;
  // What the body captured is gone once Join returns, although its thread lives on.
  EXPECT_TRUE(watch.expired());
}

TEST(NativeThread, BurstBeyondTheParkingRunsEveryBodyAtOnce) {
  // More bodies than parked threads, all waiting for each other: each needs a thread of its own.
  const int n = static_cast<int>(TNativeThread::MaxParked) * 2;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, finished = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      TNativeThread::StartDetached([&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return arrived >= n * (round + 1); });
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return finished == n * (round + 1); })) << "round " << round;
    EXPECT_EQ(arrived, n * (round + 1));
  }
}

}  // namespace
}  // namespace orvanti::net
