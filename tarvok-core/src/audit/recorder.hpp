#pragma once
// The dashboard audit recorder: records go through a bounded channel to one detached writer thread,
// "tarvok-audit", which stores them in batches in the queue's storage and prunes records past the
// retention window. Recording never blocks and never waits on storage; a record that cannot be
// queued or stored is written to the log (target "tarvok::audit"), so none disappears silently.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/audit_record.hpp"
#include "job/core_error.hpp"
#include "storage/records.hpp"
#include "util/bounded_channel.hpp"

namespace tarvok {

class Storage;

inline constexpr std::size_t kAuditChannelCapacity = 4096;
inline constexpr std::size_t kAuditBatchMax = 256;
inline constexpr std::chrono::seconds kAuditPruneEvery{3600};
inline constexpr std::chrono::milliseconds kAuditCloseWait{10000};

// The writer's two storage calls and the close wait; tests replace them. `append` and `purge` run
// only on the writer thread and are released (with whatever they hold) before it signals that it
// has finished.
struct AuditWriterHooks {
  std::function<Result<void>(const std::vector<AuditRecord>&)> append;
  std::function<Result<std::uint64_t>(const std::string& namespace_name, const AuditCutoffs&)> purge;
  std::chrono::milliseconds close_wait = kAuditCloseWait;
};

// The hooks over a storage handle: the writer owns this clone of it.
AuditWriterHooks audit_hooks_for(Storage storage);

class AuditRecorder;
struct AuditDone;

// A queue's audit slot: empty, or the running recorder with its namespace. Its mutex is held only
// for in-memory work and non-blocking channel offers.
struct AuditSlot {
  std::mutex mu;
  std::optional<std::pair<std::string, std::shared_ptr<AuditRecorder>>> held;
};

class AuditRecorder {
  struct PassKey {};

 public:
  // Starts recording into `slot` (namespace "default" when none is given) and spawns the detached
  // writer. A no-op when the slot already holds a recorder: the first retention and namespace
  // stay. Fails only when the thread cannot be started; the slot then stays empty.
  static Result<void> start(AuditSlot& slot, AuditWriterHooks hooks, std::optional<std::string> namespace_name,
                            std::chrono::seconds retention);

  // Empties the slot and shuts its recorder down; returns at once when the slot is empty.
  static void close(AuditSlot& slot);

  // Audits one answered dashboard request with the slot locked for the whole call; nothing at all
  // when the slot is empty or the request is not a state-changing dashboard route.
  static void record_dashboard_action(AuditSlot& slot, std::string_view method, std::string_view path,
                                      std::uint16_t status, const std::optional<std::string>& username);

  AuditRecorder(PassKey, ChannelSender<AuditRecord> sender, std::shared_ptr<AuditDone> done,
                std::chrono::milliseconds close_wait);
  AuditRecorder(const AuditRecorder&) = delete;
  AuditRecorder& operator=(const AuditRecorder&) = delete;
  // Shuts down as `shutdown` does.
  ~AuditRecorder();

  // Hands the records to the writer without waiting; each one that cannot be queued is logged with
  // its reason ("audit recorder closed", "audit buffer full", "audit writer stopped").
  void submit(std::vector<AuditRecord> records);

  // Stops accepting records and waits at most the close wait for the writer to store what is
  // queued; past it, warns and returns while the writer goes on. Later calls return at once.
  void shutdown();

 private:
  std::mutex sender_mu_;
  std::optional<ChannelSender<AuditRecord>> sender_;
  std::mutex done_mu_;
  std::shared_ptr<AuditDone> done_;
  std::chrono::milliseconds close_wait_;
};

// The fallback for a record that was not stored: a warning "<reason>: <record JSON>" with target
// "tarvok::audit".
void log_audit_record(const AuditRecord& record, std::string_view reason);

// The retention's prune cutoff at `now_ms`: now minus the retention in milliseconds (saturating).
std::int64_t audit_prune_cutoff(std::int64_t now_ms, std::chrono::seconds retention);

}  // namespace tarvok
