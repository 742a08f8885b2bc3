/*
 * Carries audit records from request threads to storage through a bounded channel and one detached
 * writer thread. `start` builds the channel and the thread and fills the slot; `submit` offers
 * records to the channel, and the writer loop drains them in batches and prunes between batches.
 * Shutdown drops the sender, which ends the loop once the channel is closed, then waits on the
 * shared AuditDone. The writer holds no reference to the recorder, only its end of the channel and
 * the completion state, so it can outlive it.
 */
#include "audit/recorder.hpp"

#include <condition_variable>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "storage/storage.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace tarvok {

namespace {

// Two log targets: the first carries messages about the recorder's own work, the second the audit
// records that fell back to the log.
constexpr std::string_view kRecorderTarget = "tarvok_core::audit::recorder";
constexpr std::string_view kAuditTarget = "tarvok::audit";

// Whole seconds are shortened: 10000 ms prints as "10s", 1500 ms as "1500ms".
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// The writer's completion, signalled once. `writer_gone` is set when the writer's side is released
// without a signal, so a close never waits for a writer that already ended.
struct AuditDone {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool writer_gone = false;
};

namespace {

// The writer's end of the completion channel.
class DoneSignal {
 public:
  explicit DoneSignal(std::shared_ptr<AuditDone> done) : done_(std::move(done)) {}
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;
  // Covers a writer that is dropped without signalling: `writer_gone` is set while `finished`
  // stays false, so a waiter wakes and can tell the difference.
  ~DoneSignal() { release(false); }
  void signal() { release(true); }

 private:
  // Works once: `done_` is dropped at the end, so the destructor after `signal` changes nothing.
  // The flags are set under the mutex so that a waiter between its check and its sleep cannot miss
  // the wake-up.
  void release(bool finished) {
    if (!done_) return;
    {
      std::lock_guard lock(done_->mu);
      if (finished) done_->finished = true;
      done_->writer_gone = true;
    }
    done_->cv.notify_all();
    done_.reset();
  }
  std::shared_ptr<AuditDone> done_;
};

// A failure is only logged. The caller moves its schedule on regardless, so the next attempt comes
// with the next regular prune.
void prune(AuditWriterHooks& hooks, const std::string& namespace_name, std::chrono::seconds retention) {
  const std::int64_t cutoff = audit_prune_cutoff(now_ms(), retention);
  auto removed = hooks.purge(namespace_name, AuditCutoffs{cutoff, cutoff});
  if (!removed) {
    logf(LogLevel::Warn, kRecorderTarget, "audit: pruning '{}' failed: {}", namespace_name, removed.error().display());
  } else if (*removed > 0) {
    logf(LogLevel::Info, kRecorderTarget, "audit: pruned {} record(s) past the retention window in '{}'", *removed,
         namespace_name);
  }
}

// There is no retry: when the append fails, each record of the batch goes to the log instead.
void store(AuditWriterHooks& hooks, const std::vector<AuditRecord>& batch) {
  auto stored = hooks.append(batch);
  if (stored) return;
  logf(LogLevel::Error, kRecorderTarget, "audit: could not store {} record(s): {}", batch.size(),
       stored.error().display());
  for (const AuditRecord& record : batch) log_audit_record(record, "audit write failed");
}

void run_audit_writer(std::unique_ptr<AuditWriterHooks> hooks, std::string namespace_name,
                      std::chrono::seconds retention, ChannelReceiver<AuditRecord> records,
                      std::unique_ptr<DoneSignal> done) {
  using Clock = std::chrono::steady_clock;
  // Starting at the current time makes the first turn prune at once, before any record is awaited.
  Clock::time_point next_prune = Clock::now();
  for (;;) {
    const Clock::time_point turn = Clock::now();
    if (turn >= next_prune) {
      prune(*hooks, namespace_name, retention);
      // Counted from the start of the turn, so the time a prune takes does not push later ones
      // back.
      next_prune = turn + kAuditPruneEvery;
    }
    std::optional<AuditRecord> first;
    // The wait doubles as the prune timer: with no records it times out at `next_prune`, and the
    // next turn prunes.
    const auto waited = records.recv_until(next_prune, first);
    if (waited == ChannelReceiver<AuditRecord>::Wait::TimedOut) continue;
    if (waited == ChannelReceiver<AuditRecord>::Wait::Closed) break;
    std::vector<AuditRecord> batch;
    batch.push_back(std::move(*first));
    // Takes only what is already queued, so a lone record is stored without delay. With 300
    // waiting and none arriving, the batches are 256 and 44.
    while (batch.size() < kAuditBatchMax) {
      auto more = records.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    store(*hooks, batch);
  }
  // The storage clone goes before the signal, so a close that saw the signal holds the last handle.
  hooks.reset();
  done->signal();
}

}  // namespace

// Both callables share one handle, and std::function needs them copyable, hence the shared
// pointer. The storage is released when the last of them is destroyed.
AuditWriterHooks audit_hooks_for(Storage storage) {
  auto shared = std::make_shared<const Storage>(std::move(storage));
  AuditWriterHooks hooks;
  hooks.append = [shared](const std::vector<AuditRecord>& records) { return shared->append_audit_records(records); };
  hooks.purge = [shared](const std::string& namespace_name, const AuditCutoffs& cutoffs) {
    return shared->purge_audit_log(namespace_name, cutoffs);
  };
  return hooks;
}

// A negative retention counts as zero, giving a cutoff of `now`. The division guards the
// multiplication against overflow. With `now` at 1000000 and a retention of 600 seconds, the
// cutoff is 400000.
std::int64_t audit_prune_cutoff(std::int64_t now, std::chrono::seconds retention) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto seconds = retention.count() < 0 ? 0 : retention.count();
  const std::int64_t retention_ms = seconds > kMax / 1000 ? kMax : seconds * 1000;
  return saturating_sub(now, retention_ms);
}

void log_audit_record(const AuditRecord& record, std::string_view reason) {
  logf(LogLevel::Warn, kAuditTarget, "{}: {}", reason, encode_audit_record_json(record));
}

AuditRecorder::AuditRecorder(PassKey, ChannelSender<AuditRecord> sender, std::shared_ptr<AuditDone> done,
                             std::chrono::milliseconds close_wait)
    : sender_(std::move(sender)), done_(std::move(done)), close_wait_(close_wait) {}

AuditRecorder::~AuditRecorder() {
  shutdown();
}

Result<void> AuditRecorder::start(AuditSlot& slot, AuditWriterHooks hooks, std::optional<std::string> namespace_name,
                                  std::chrono::seconds retention) {
  // Held until the slot is filled, so two concurrent starts cannot both spawn a writer.
  std::lock_guard lock(slot.mu);
  if (slot.held) return {};
  std::string ns = namespace_name.value_or("default");
  auto [sender, receiver] = make_bounded_channel<AuditRecord>(kAuditChannelCapacity);
  auto done = std::make_shared<AuditDone>();
  // Read before `hooks` is moved into the writer's state below.
  const auto close_wait = hooks.close_wait;
  // The thread body must be copyable; what it owns travels in one shared state, taken on entry.
  struct WriterStart {
    std::unique_ptr<AuditWriterHooks> hooks;
    std::string namespace_name;
    ChannelReceiver<AuditRecord> records;
    std::unique_ptr<DoneSignal> done;
  };
  auto owned = std::make_shared<WriterStart>(WriterStart{std::make_unique<AuditWriterHooks>(std::move(hooks)), ns,
                                                         std::move(receiver), std::make_unique<DoneSignal>(done)});
  try {
    NamedThread writer("tarvok-audit", [owned, retention] {
      run_audit_writer(std::move(owned->hooks), std::move(owned->namespace_name), retention, std::move(owned->records),
                       std::move(owned->done));
    });
    // Never joined: a close waits on the completion signal instead, at most the close wait.
    writer.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        CoreError(core_error::Worker{fmt::format("could not start the audit writer: {}", e.what())}));
  }
  // Reached only once the thread is running, so a failed start leaves the slot empty. The writer
  // may already be waiting on the channel by now.
  slot.held.emplace(ns, std::make_shared<AuditRecorder>(PassKey{}, std::move(sender), std::move(done), close_wait));
  return {};
}

void AuditRecorder::close(AuditSlot& slot) {
  std::shared_ptr<AuditRecorder> recorder;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.held) return;
    // The recorder is taken out under the lock but shut down after it is released; otherwise
    // requests being audited would block for as long as the close wait.
    recorder = std::move(slot.held->second);
    slot.held.reset();
  }
  recorder->shutdown();
}

void AuditRecorder::submit(std::vector<AuditRecord> records) {
  // Held for the whole list, so a shutdown cannot close the channel halfway through it.
  std::lock_guard lock(sender_mu_);
  for (AuditRecord& record : records) {
    if (!sender_) {
      log_audit_record(record, "audit recorder closed");
      continue;
    }
    // try_send is given the record by move, so a copy is kept for the log in case it is refused.
    AuditRecord kept = record;
    switch (sender_->try_send(std::move(record))) {
      case SendResult::Sent:
        break;
      case SendResult::Full:
        log_audit_record(kept, "audit buffer full");
        break;
      case SendResult::Closed:
        log_audit_record(kept, "audit writer stopped");
        break;
    }
  }
}

void AuditRecorder::shutdown() {
  {
    std::lock_guard lock(sender_mu_);
    // Must come before the wait below: while the sender is open the writer keeps looping and would
    // not signal.
    sender_.reset();  // closes the channel: the writer stores what is queued and ends
  }
  std::shared_ptr<AuditDone> done;
  {
    std::lock_guard lock(done_mu_);
    // Moving the state out lets one caller do the waiting; a second caller, or the destructor
    // after `close`, finds null and returns, even if the first is still waiting.
    done = std::move(done_);
  }
  if (!done) return;
  std::unique_lock lock(done->mu);
  // The predicate is checked before sleeping, so a writer that has already ended causes no wait.
  done->cv.wait_for(lock, close_wait_, [&] { return done->writer_gone; });
  if (!done->finished) {
    logf(LogLevel::Warn, kRecorderTarget,
         "audit: the writer was still appending {} after close; records it had not stored are lost",
         short_duration(close_wait_));
  }
}

}  // namespace tarvok
