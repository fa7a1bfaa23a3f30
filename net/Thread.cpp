// Thread.cpp -- small-stack threads and the transfer thread base.
#include "net/Thread.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace orvanti::net {
namespace {

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

pthread_t Launch(std::function<void()> body, std::size_t stackSize, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heapBody = new std::function<void()>(std::move(body));
  pthread_t t{};
  int rc = pthread_create(&t, &attr, Trampoline, heapBody);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapBody;
    throw std::system_error(rc, std::generic_category(), "thread");
  }
  return t;
}

}  // namespace

TNativeThread::~TNativeThread() {
  if (started_) Join();
}

void TNativeThread::Start(std::function<void()> body, std::size_t stackSize) {
  thread_ = Launch(std::move(body), stackSize, false);
  started_ = true;
}

void TNativeThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

void TNativeThread::StartDetached(std::function<void()> body, std::size_t stackSize) {
  Launch(std::move(body), stackSize, true);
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
