#pragma once
// The link's byte streams over file descriptors: pipes (a prefork child's standard streams) and
// sockets (Unix-domain and TCP).
#include <memory>
#include <span>

#include "link/byte_stream.hpp"

namespace tarvok {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

class FdSource : public ByteSource {
 public:
  explicit FdSource(UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> into) override;

 private:
  UniqueFd fd_;
};

// Sockets are written with MSG_NOSIGNAL. Pipes are written with SIGPIPE blocked on the writing
// thread and a SIGPIPE raised by the write consumed before it is unblocked: outside CPython (which
// ignores the signal) the default action would end the process.
class FdSink : public ByteSink {
 public:
  explicit FdSink(UniqueFd fd);
  IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override;
  IoStatus flush() override { return {}; }

 private:
  UniqueFd fd_;
  bool socket_ = false;
};

// The usual construction: a buffered reader or writer owning the descriptor.
BufferedReader fd_reader(UniqueFd fd);
BufferedWriter fd_writer(UniqueFd fd);

}  // namespace tarvok
