/*
 * Buffers both directions of a byte transport and turns its partial reads and writes into whole
 * ones. The reader serves bytes from the range pos_ to end_ of its buffer and asks the source for
 * more only when that range is empty. The writer gathers bytes in its buffer, hands them to the
 * sink when the buffer is full or flush is called, and repeats short writes until nothing is left.
 * Failures travel back as IoError values, and callers must flush before expecting the peer to see
 * the last bytes.
 */
#include "link/byte_stream.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvok {

IoError IoError::from_errno(int error) {
  IoErrorKind kind = IoErrorKind::Other;
  if (error == EPIPE || error == ECONNRESET) kind = IoErrorKind::BrokenPipe;
  // EAGAIN and EWOULDBLOCK may be different values on some systems, so both are tested.
  if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) kind = IoErrorKind::TimedOut;
  return IoError{kind, fmt::format("{} (errno {})", std::strerror(error), error)};
}

namespace {

IoError fill_eof() {
  return IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"};
}

}  // namespace

// The capacity is raised to at least 1: a read into an empty buffer would return 0 and look like
// the end of the stream.
BufferedReader::BufferedReader(std::unique_ptr<ByteSource> source, std::size_t capacity)
    : source_(std::move(source)), buf_(std::max<std::size_t>(capacity, 1)) {}

IoResult<bool> BufferedReader::fill() {
  if (before_read_) {
    if (auto ready = before_read_(); !ready) return std::unexpected(std::move(ready).error());
  }
  auto n = source_->read_some(buf_);
  if (!n) return std::unexpected(std::move(n).error());
  // The range is replaced only after a successful read. At the end of the stream both indexes
  // become 0, so the range stays empty.
  pos_ = 0;
  end_ = *n;
  return *n != 0;
}

IoResult<std::size_t> BufferedReader::read_until(std::uint8_t delim, std::size_t limit, std::string& out) {
  std::size_t taken = 0;
  while (taken < limit) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
    }
    const std::size_t avail = std::min(end_ - pos_, limit - taken);
    const auto* begin = buf_.data() + pos_;
    const auto* hit = std::find(begin, begin + avail, delim);
    // The delimiter itself is counted when found: with 10 bytes available and the delimiter at
    // offset 4, n is 5; without a hit n is 10.
    const std::size_t n = static_cast<std::size_t>(hit - begin) + (hit != begin + avail ? 1 : 0);
    out.append(reinterpret_cast<const char*>(begin), n);
    pos_ += n;
    taken += n;
    if (hit != begin + avail) break;
  }
  return taken;
}

IoStatus BufferedReader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (pos_ == end_) {
      // A piece at least as large as the buffer goes straight into the caller's memory.
      if (out.size() >= buf_.size()) {
        auto n = source_->read_some(out);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) return std::unexpected(fill_eof());
        out = out.subspan(*n);
        continue;
      }
      auto more = fill();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return std::unexpected(fill_eof());
    }
    const std::size_t n = std::min(end_ - pos_, out.size());
    std::copy_n(buf_.data() + pos_, n, out.data());
    pos_ += n;
    out = out.subspan(n);
  }
  return {};
}

IoStatus BufferedReader::skip_exact(std::uint64_t count) {
  while (count > 0) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return std::unexpected(fill_eof());
    }
    // The minimum is taken in 64 bits, so a count wider than size_t is not cut before the
    // comparison.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, count));
    pos_ += n;
    count -= n;
  }
  return {};
}

BufferedWriter::BufferedWriter(std::unique_ptr<ByteSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(std::max<std::size_t>(capacity, 1)) {
  buf_.reserve(capacity_);
}

IoStatus BufferedWriter::write_through(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = sink_->write_some(bytes);
    if (!n) {
      buf_.clear();
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) {
      buf_.clear();
      return std::unexpected(IoError{IoErrorKind::WriteZero, "failed to write whole buffer"});
    }
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoStatus BufferedWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Bypassing the buffer is allowed only while it is empty, otherwise these bytes would overtake
    // older ones. With a capacity of 8192 and 8000 bytes held, a 500-byte write copies 192, writes
    // the buffer out and keeps 308.
    if (buf_.empty() && bytes.size() >= capacity_) return write_through(bytes);
    const std::size_t n = std::min(capacity_ - buf_.size(), bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buf_.size() == capacity_) {
      if (auto st = write_through(buf_); !st) return st;
      buf_.clear();
    }
  }
  return {};
}

IoStatus BufferedWriter::flush() {
  if (!buf_.empty()) {
    if (auto st = write_through(buf_); !st) return st;
    buf_.clear();
  }
  return sink_->flush();
}

}  // namespace tarvok
