#pragma once
// Scopes in which the calling thread waits on a network peer (a connect, a reply, a free pooled
// connection). The engine knows nothing of the thread's other duties: a host that runs an
// interpreter installs hooks that hand the interpreter to its other threads for the length of the
// wait. Nothing inside such a scope may touch the host's objects.
namespace tarvok {

struct NetworkWaitHooks {
  // Called on entering a wait; what it returns is handed to `resume`. nullptr means nothing was
  // given up, and `resume` is then not called.
  void* (*release)() = nullptr;
  void (*resume)(void* token) = nullptr;
};

// Installs the hooks for the whole process; called once, before the first wait.
void install_network_wait_hooks(NetworkWaitHooks hooks);

// Runs the installed release on construction and its resume on destruction. Scopes do not nest
// usefully: an inner one finds nothing to give up.
class NetworkWait {
 public:
  NetworkWait();
  ~NetworkWait();
  NetworkWait(const NetworkWait&) = delete;
  NetworkWait& operator=(const NetworkWait&) = delete;

 private:
  void* token_;
};

}  // namespace tarvok
