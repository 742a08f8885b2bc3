#include "support/forked_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace tarvok::testing {

int exit_status_in_child(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace tarvok::testing
