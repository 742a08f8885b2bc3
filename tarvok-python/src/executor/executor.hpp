#pragma once
// Executor: a running attachment to a scheduler whose jobs run in this process's prefork pool.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/class.hpp"
#include "executor/session.hpp"
#include "prefork/pool.hpp"

namespace tarvok::py {

inline constexpr const char* kPyExecutorTarget = "_tarvok::executor";

struct PyExecutor {
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  // The session, present from construction until shutdown takes it out; the mutex is held only to
  // look at or take it, never while waiting.
  struct Guarded {
    std::mutex mu;
    std::optional<ExecutorSession> session;
  };
  std::unique_ptr<Guarded> guarded;
  std::shared_ptr<ExecutorSessionState> state;
  std::shared_ptr<PreforkPool> runner;
};

template <>
struct ClassInfo<PyExecutor> {
  static constexpr const char* name = "Executor";
  static constexpr const char* module = "tarvok._tarvok";
  static constexpr const char* doc =
      "Executor(address, app_path, tasks, slots, token=None, executor_id=None, tls_ca=None, tls_cert=None, "
      "tls_key=None)\n--\n\n"
      "A running attachment to a scheduler.\n\n"
      "It is constructed already connected: the handshake happens in `__new__`, so a bad token or an\n"
      "unreachable scheduler raises there rather than after the prefork pool has been built.";
};

}  // namespace tarvok::py
