#pragma once
// The byte streams under the executor link: a source and a sink (the transport: a pipe, a socket,
// later TLS) and the buffered reader and writer the frame functions work on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvok {

enum class IoErrorKind : std::uint8_t {
  UnexpectedEof,  // the stream ended inside something that had to be read whole
  BrokenPipe,     // the peer has gone (EPIPE, ECONNRESET)
  WriteZero,      // a write accepted no bytes
  InvalidInput,   // an argument the operation refuses (a bad address, an unusable TLS file)
  TimedOut,       // a connect, handshake or socket time-out ran out
  InvalidData,    // the TLS layer refused what it was given
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // From an errno value: the system's text and the number. A socket time-out running out
  // (EAGAIN on a blocking socket) and ETIMEDOUT are TimedOut.
  static IoError from_errno(int error);

  friend bool operator==(const IoError&, const IoError&) = default;
};

using IoStatus = std::expected<void, IoError>;
template <class T>
using IoResult = std::expected<T, IoError>;

// Readers and writers are buffered in pieces of this size.
inline constexpr std::size_t kLinkBufferBytes = 8192;

// One direction of a transport. Interrupted calls are retried inside; a blocking read that
// returns 0 means the stream has ended.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual IoResult<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes at least one byte unless it fails; a peer that has gone is a BrokenPipe error, never a
  // signal that ends the process.
  virtual IoResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) = 0;
  // Pushes out whatever the transport itself still buffers (nothing for pipes and sockets).
  virtual IoStatus flush() = 0;
};

// Not synchronised: one thread reads a stream at a time. After an error the stream is out of step.
class BufferedReader {
 public:
  explicit BufferedReader(std::unique_ptr<ByteSource> source, std::size_t capacity = kLinkBufferBytes);

  // Appends to `out` the bytes up to and including the first `delim`, but never more than `limit`
  // bytes; stops early only at the end of the stream. Answers how many bytes were appended.
  IoResult<std::size_t> read_until(std::uint8_t delim, std::size_t limit, std::string& out);
  // Fills `out` completely; the stream ending first is UnexpectedEof "failed to fill whole buffer".
  IoStatus read_exact(std::span<std::uint8_t> out);
  // Reads and drops exactly `count` bytes, with the same end-of-stream error as read_exact.
  IoStatus skip_exact(std::uint64_t count);
  // While set, runs before every read of the source, and its error ends that read instead (the
  // handshake shortens the read time-out this way, so its reply has one overall deadline); an
  // empty function removes it.
  void set_before_read(std::function<IoStatus()> hook) { before_read_ = std::move(hook); }

 private:
  // Refills an empty buffer; false at the end of the stream.
  IoResult<bool> fill();

  std::unique_ptr<ByteSource> source_;
  std::function<IoStatus()> before_read_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Not synchronised: callers hold their stream's writer lock for a whole frame. After a failed write
// whatever was buffered is dropped, so no half frame is sent later in front of another.
class BufferedWriter {
 public:
  explicit BufferedWriter(std::unique_ptr<ByteSink> sink, std::size_t capacity = kLinkBufferBytes);

  // Buffers `bytes`, writing the buffer out whenever it fills.
  IoStatus write_all(std::span<const std::uint8_t> bytes);
  // Writes out the buffer, then flushes the sink.
  IoStatus flush();

 private:
  IoStatus write_through(std::span<const std::uint8_t> bytes);

  std::unique_ptr<ByteSink> sink_;
  std::vector<std::uint8_t> buf_;
  std::size_t capacity_;
};

}  // namespace tarvok
