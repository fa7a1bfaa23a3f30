// Thread.h -- threads with small stacks, and the thread base with started/stopped marks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace orvanti::net {

// Stack size of session and transfer threads: small, because a server keeps
// hundreds of idle sessions; sanitizer builds need more room.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANTI_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORVANTI_SANITIZED_BUILD)
inline constexpr std::size_t SmallStackSize = 4 * 1024 * 1024;
#else
inline constexpr std::size_t SmallStackSize = 256 * 1024;
#endif

// A joinable thread of its own for a body, with a chosen stack size.
//
// Creating an OS thread costs more than a whole login session on a busy server, so
// threads with the small stack are kept: when a body returns, its OS thread waits a
// short while (ParkSeconds) for the next body before it ends. Each body still runs
// alone on its thread from start to end; Join waits for the body, not the OS thread.
class TNativeThread {
 public:
  TNativeThread() = default;
  TNativeThread(TNativeThread&&) = delete;
  ~TNativeThread();  // joins when still joinable
  void Start(std::function<void()> body, std::size_t stackSize = SmallStackSize);
  bool Joinable() const noexcept { return started_; }
  void Join();
  // Starts a body that nobody joins.
  static void StartDetached(std::function<void()> body, std::size_t stackSize = SmallStackSize);

  // At most this many finished threads wait for a new body, each for at most this long.
  static constexpr std::size_t MaxParked = 64;
  static constexpr int ParkSeconds = 2;

  struct TDone;  // the body's end, shared with the thread that runs it

 private:
  std::shared_ptr<TDone> done_;
  bool started_ = false;
};

enum class TStopMode { smTerminate, smSuspend };

// The thread base of a transfer worker: created suspended and marked stopped;
// Start clears the mark and runs the run step; a stop in suspend mode parks
// the thread until the next Start, in terminate mode ends it.
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();  // the owner terminates and joins first; this joins as a last resort
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Stop();
  void Terminate();
  void WaitFor();
  bool Stopped() const;
  bool Terminated() const;
  void SetStopMode(TStopMode mode);
  TStopMode StopMode() const;

  // Called on the thread with a failure that escaped the run step; the thread then ends.
  std::function<void(std::exception_ptr)> OnException;

 protected:
  virtual void Run() = 0;
  // For subclasses that must change their own state together with the marks.
  std::mutex& Lock() const { return mutex_; }
  void StopLocked() { stopped_ = true; }  // caller holds Lock()

 private:
  void Execute();

  mutable std::mutex mutex_;  // guards the four marks below
  std::condition_variable wake_;
  bool stopped_ = true;
  bool terminated_ = false;
  bool running_ = false;  // an OS thread exists and has not ended
  TStopMode stopMode_ = TStopMode::smSuspend;
  TNativeThread thread_;
};

}  // namespace orvanti::net
