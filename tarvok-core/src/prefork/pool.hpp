#pragma once
// The prefork pool: runs jobs in a fixed set of child processes (the interpreter started with
// "-m", "tarvok.prefork" and the application path), driven over their standard streams with the
// executor link's frames. Per child a reader thread turns answers into JobResults; one cancel
// router forwards cancellations; one watchdog fails jobs past their time-out and kills their child.
// A dead child is started again when the next job arrives.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "prefork/job_runner.hpp"

namespace tarvok {

inline constexpr const char* kPreforkTarget = "_tarvok::prefork";
inline constexpr const char* kPreforkWatchdogTarget = "_tarvok::prefork::watchdog";

// The interpreter children are started with: $TARVOK_PYTHON when set and valid UTF-8 (an empty
// value is kept, and fails at spawn), else `fallback`.
std::string prefork_interpreter(std::string_view fallback);

struct PreforkConfig {
  std::size_t children = 1;
  std::string python;    // program; searched on PATH when it has no slash
  std::string app_path;  // the child's third argument, possibly empty
  // Set as TARVOK_CLAIM_OWNER in every child; none removes the variable from their environment.
  std::optional<std::string> claim_owner;
  // The pool relays step commits to an attached scheduler ("steps" offered in the hello_ack).
  bool relay_steps = false;
  // How long a started child has to send its hello before it is killed as a failed start.
  std::chrono::milliseconds hello_timeout{30000};
  // The one deadline for all children to exit after "shutdown"; the rest are killed.
  std::chrono::milliseconds shutdown_budget{30000};
  // Required: where jobs the pool will not run go (see HandBack).
  HandBack hand_back;
};

class PreforkPool final : public JobRunner, public std::enable_shared_from_this<PreforkPool> {
 public:
  explicit PreforkPool(PreforkConfig config);
  ~PreforkPool() override;
  PreforkPool(const PreforkPool&) = delete;
  PreforkPool& operator=(const PreforkPool&) = delete;

  void serve(JobSource& jobs, std::shared_ptr<ResultChannel> results) override;
  void request_stop() override;
  void cancel_dispatched_job(const std::string& job_id) override;
  // The claim `epoch` of `job_id` went to another worker: the child running that attempt is killed
  // (the jobs it held besides fail as on any child's death) and nothing is reported for it. An
  // attempt of the job under another claim is left alone.
  void give_up_dispatched_job(const std::string& job_id, std::int64_t epoch);
  // request_stop, and the children still running at the shutdown are killed at once instead of
  // being given the shutdown budget: their owner gave up the jobs they run. Never waits.
  void abandon_running();

  // Replace the session slots (an executor installs the same session in both; a worker none).
  // The step channel relays step commits and gives disabled middleware; the side channel forwards
  // progress and task logs and gives recorded steps.
  void install_attach_step_channel(std::shared_ptr<AttachChannel> session);
  void install_attach_side_channel(std::shared_ptr<AttachChannel> session);
  // Replace the lease source; children started afterwards check their answers against it.
  void set_lease_registry(std::shared_ptr<const LeaseRegistry> registry);

  // True once serve has returned because no child could be started.
  bool started_no_children() const { return no_children_.load(std::memory_order_acquire); }

  const PreforkConfig& config() const { return config_; }

  struct Shared;  // the tables the pool's threads share

 private:
  PreforkConfig config_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> no_children_{false};
};

}  // namespace tarvok
