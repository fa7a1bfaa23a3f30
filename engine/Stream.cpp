// Stream.cpp -- memory and descriptor streams.
#include "engine/Stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvanti::engine {

namespace {
// Reads errno when it builds the message, so it must be called straight after the failing system
// call.
[[noreturn]] void Fail(const char* what) { throw EStreamError(std::string(what) + ": " + std::strerror(errno)); }
}  // namespace

// A negative size empties the buffer.
void TMemoryStream::SetSize(std::int64_t size) { data_.resize(static_cast<std::size_t>(size < 0 ? 0 : size)); }

std::size_t TMemoryStream::Read(char* buf, std::size_t n) {
  // A position at or past the end, for example after SetPosition beyond Size, reads nothing.
  if (pos_ >= Size()) return 0;
  std::size_t avail = static_cast<std::size_t>(Size() - pos_);
  if (n > avail) n = avail;
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

void TMemoryStream::Write(const char* buf, std::size_t n) {
  // Writing past the end grows the string, and resize fills any gap between the old size and pos_
  // with zero bytes.
  const auto end = static_cast<std::size_t>(pos_) + n;
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buf, n);
  pos_ = static_cast<std::int64_t>(end);
}

std::int64_t THandleStream::Size() {
  struct stat st{};
  if (::fstat(fd_.Get(), &st) != 0) Fail("fstat");
  return st.st_size;
}

void THandleStream::SetSize(std::int64_t size) {
  if (::ftruncate(fd_.Get(), size) != 0) Fail("ftruncate");
}

std::size_t THandleStream::Read(char* buf, std::size_t n) {
  for (;;) {
    // pread reads at pos_ without moving the descriptor's own offset, so the position lives only
    // in pos_. Only EINTR is retried.
    ssize_t r = ::pread(fd_.Get(), buf, n, pos_);
    if (r >= 0) {
      pos_ += r;
      return static_cast<std::size_t>(r);
    }
    if (errno != EINTR) Fail("read");
  }
}

void THandleStream::Write(const char* buf, std::size_t n) {
  while (n > 0) {
    // pwrite may write fewer bytes than asked, so the loop advances buf and pos_ until all n bytes
    // are written.
    ssize_t w = ::pwrite(fd_.Get(), buf, n, pos_);
    if (w < 0) {
      if (errno == EINTR) continue;
      Fail("write");
    }
    buf += w;
    n -= static_cast<std::size_t>(w);
    pos_ += w;
  }
}

}  // namespace orvanti::engine
