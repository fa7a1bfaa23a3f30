// Thread.cpp -- small-stack threads and the transfer thread base.
#include "net/Thread.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

namespace orvanti::net {

struct TNativeThread::TDone {
  std::mutex Mutex;
  std::condition_variable Cv;
  bool Finished = false;
};

namespace {

// Finished threads with the small stack that wait for their next body. Never
// destroyed: parked threads may still wait on it while the process exits.
struct TParking {
  std::mutex Mutex;
  std::condition_variable Cv;
  std::vector<std::function<void()>> Handed;  // bodies given to parked threads
  std::size_t Parked = 0;
};

TParking& Parking() {
  static TParking* parking = new TParking;
  return *parking;
}

// Runs body and then, while the parking has room, the bodies handed to this
// thread, until none comes within the park time.
void RunAndPark(std::function<void()> body, bool small) {
  for (;;) {
    body();
    body = nullptr;  // its captures are released before the thread waits
    if (!small) return;
    TParking& p = Parking();
    std::unique_lock lock(p.Mutex);
    if (p.Parked >= TNativeThread::MaxParked) return;
    ++p.Parked;
    const bool handed = p.Cv.wait_for(lock, std::chrono::seconds(TNativeThread::ParkSeconds),
                                      [&p] { return !p.Handed.empty(); });
    --p.Parked;
    if (!handed) return;
    body = std::move(p.Handed.back());
    p.Handed.pop_back();
  }
}

// What a new OS thread starts with.
struct TStart {
  std::function<void()> Body;
  bool Small;
};

void* Trampoline(void* arg) {
  std::unique_ptr<TStart> start(static_cast<TStart*>(arg));
  RunAndPark(std::move(start->Body), start->Small);
  return nullptr;
}

void Launch(std::function<void()> body, std::size_t stackSize) {
  const bool small = stackSize == SmallStackSize;
  if (small) {
    TParking& p = Parking();
    std::lock_guard lock(p.Mutex);
    // A parked thread that has not yet taken an earlier body is not free.
    if (p.Parked > p.Handed.size()) {
      p.Handed.push_back(std::move(body));
      p.Cv.notify_one();
      return;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new TStart{std::move(body), small};
  pthread_t t{};
  int rc = pthread_create(&t, &attr, Trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    throw std::system_error(rc, std::generic_category(), "thread");
  }
}

}  // namespace

TNativeThread::~TNativeThread() {
  if (started_) Join();
}

void TNativeThread::Start(std::function<void()> body, std::size_t stackSize) {
  auto done = std::make_shared<TDone>();
  Launch(
      [b = std::move(body), done]() mutable {
        b();
        b = nullptr;  // the body's captures go before a joiner may free what they refer to
        std::lock_guard lock(done->Mutex);
        done->Finished = true;
        done->Cv.notify_all();
      },
      stackSize);
  done_ = std::move(done);
  started_ = true;
}

void TNativeThread::Join() {
  if (!started_) return;
  std::unique_lock lock(done_->Mutex);
  done_->Cv.wait(lock, [this] { return done_->Finished; });
  lock.unlock();
  done_.reset();
  started_ = false;
}

void TNativeThread::StartDetached(std::function<void()> body, std::size_t stackSize) {
  Launch(std::move(body), stackSize);
}

TThread::~TThread() {
  Terminate();
  WaitFor();
}

void TThread::Start() {
  std::lock_guard lock(mutex_);
  if (terminated_) {  // ended for good; a parked thread only needs waking
    wake_.notify_all();
    return;
  }
  stopped_ = false;
  if (!running_ && !thread_.Joinable()) {
    running_ = true;
    thread_.Start([this] { Execute(); });
  }
  wake_.notify_all();
}

void TThread::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void TThread::Terminate() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  terminated_ = true;
  wake_.notify_all();
}

void TThread::WaitFor() { thread_.Join(); }

bool TThread::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_ || terminated_ || !running_;
}

bool TThread::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

void TThread::SetStopMode(TStopMode mode) {
  std::lock_guard lock(mutex_);
  stopMode_ = mode;
}

TStopMode TThread::StopMode() const {
  std::lock_guard lock(mutex_);
  return stopMode_;
}

void TThread::Execute() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !stopped_ || terminated_; });
      if (terminated_) break;
    }
    try {
      Run();
    } catch (...) {
      if (OnException) {
        try {
          OnException(std::current_exception());
        } catch (...) {
          // The hook only reports; a failure of the report itself must not kill the process.
        }
      }
      std::lock_guard lock(mutex_);
      stopped_ = terminated_ = true;
      break;
    }
    std::lock_guard lock(mutex_);
    if (stopped_ && stopMode_ == TStopMode::smTerminate) {
      terminated_ = true;
      break;
    }
  }
  std::lock_guard lock(mutex_);
  running_ = false;
}

}  // namespace orvanti::net
