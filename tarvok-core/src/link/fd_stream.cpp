/*
 * Carries the link's bytes over file descriptors that are owned and closed by UniqueFd. Source and
 * sink each own one, repeat calls interrupted by a signal and turn other failures into IoError
 * through errno. The sink finds out once, at construction, whether it writes to a socket, and
 * chooses its way of avoiding SIGPIPE by that.
 */
#include "link/fd_stream.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace tarvok {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<std::size_t> FdSource::read_some(std::span<std::uint8_t> into) {
  while (true) {
    const ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

namespace {

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Blocks SIGPIPE on this thread for one write; on leaving, takes away a SIGPIPE the write raised
// (one that was pending before is left alone) and restores the thread's mask.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Noted before the write, since afterwards an older pending SIGPIPE could not be told from a
    // new one.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void consume_raised() {
    if (was_pending_) return;
    const timespec zero{0, 0};
    // The zero time-out makes this a poll: it takes the signal if pending, otherwise fails with
    // EAGAIN and the loop ends.
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

// The check reads fd_ because the parameter is already moved from; this relies on fd_ being
// declared before socket_.
FdSink::FdSink(UniqueFd fd) : fd_(std::move(fd)), socket_(is_socket(fd_.get())) {}

IoResult<std::size_t> FdSink::write_some(std::span<const std::uint8_t> bytes) {
  while (true) {
    ssize_t n = 0;
    int error = 0;
    if (socket_) {
      n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      error = errno;
    } else {
      SigpipeGuard guard;
      n = ::write(fd_.get(), bytes.data(), bytes.size());
      // errno is saved at once, as the guard's own calls may overwrite it.
      error = errno;
      if (n < 0 && error == EPIPE) guard.consume_raised();
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (error != EINTR) return std::unexpected(IoError::from_errno(error));
  }
}

BufferedReader fd_reader(UniqueFd fd) {
  return BufferedReader(std::make_unique<FdSource>(std::move(fd)));
}

BufferedWriter fd_writer(UniqueFd fd) {
  return BufferedWriter(std::make_unique<FdSink>(std::move(fd)));
}

}  // namespace tarvok
