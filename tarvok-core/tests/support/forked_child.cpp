/*
 * Code that must not touch the test process's own state runs in a forked copy, and its result
 * comes back through the exit status or a pipe.
 */
#include "support/forked_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace tarvok::testing {

int exit_status_in_child(const std::function<int()>& check) {
  const pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, so buffers copied from the parent are not
  // written twice.
  if (pid == 0) _exit(check());
  int status = 0;
  waitpid(pid, &status, 0);
  // Only the low 8 bits of an answer survive, so 256 would read as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::optional<std::string> output_of_child(const std::function<std::string()>& produce) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    const std::string out = produce();
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = write(fds[1], out.data() + sent, out.size() - sent);
      if (n <= 0) _exit(1);
      sent += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // The parent's copy of the write end must go first, or read would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Draining before waitpid matters: a child with more output than the pipe holds blocks until
  // someone reads.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace tarvok::testing
