// Stream.h -- the byte streams that event handlers hand to the engine for transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/Socket.h"

namespace orvanti::engine {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A seekable byte stream with a size. The engine reads from it (downloads)
// or writes into it (uploads); once handed to the engine it is the engine's.
class TStream {
 public:
  virtual ~TStream() = default;
  virtual std::int64_t Size() = 0;
  virtual void SetSize(std::int64_t size) = 0;
  virtual std::int64_t Position() = 0;
  virtual void SetPosition(std::int64_t pos) = 0;
  // Reads up to n bytes at the position and advances it; 0 at the end.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  // Writes all n bytes at the position and advances it, or throws.
  virtual void Write(const char* buf, std::size_t n) = 0;
  // The descriptor of a plain file behind the stream, so a send can go
  // straight from the page cache to the socket; -1 when there is none.
  virtual int Handle() const { return -1; }
};

using TStreamPtr = std::unique_ptr<TStream>;

// A stream held in memory; tests and small payloads use it.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : data_(std::move(data)) {}
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override;
  std::int64_t Position() override { return pos_; }
  void SetPosition(std::int64_t pos) override { pos_ = pos < 0 ? 0 : pos; }
  std::size_t Read(char* buf, std::size_t n) override;
  void Write(const char* buf, std::size_t n) override;
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::int64_t pos_ = 0;
};

// A stream over an open file descriptor, which it owns and closes. It opens
// nothing itself: the file-system handlers open the file and hand it over.
class THandleStream : public TStream {
 public:
  explicit THandleStream(net::TFileHandle fd) : fd_(std::move(fd)) {}
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;
  std::int64_t Position() override { return pos_; }
  void SetPosition(std::int64_t pos) override { pos_ = pos < 0 ? 0 : pos; }
  std::size_t Read(char* buf, std::size_t n) override;
  void Write(const char* buf, std::size_t n) override;
  int Handle() const override { return fd_.Get(); }

 private:
  net::TFileHandle fd_;
  std::int64_t pos_ = 0;
};

}  // namespace orvanti::engine
