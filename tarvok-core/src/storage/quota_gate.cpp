/*
 * Puts quota admission in front of the five enqueue calls of Storage. Each call hands its requests
 * to gate_one or gate_batch, which ask admit_enqueue, with the storage's shared quota cache,
 * before storing anything. When all requests pass, they go on through a lambda to the matching
 * ungated operation; shed ones become Dead jobs in build_shed_job and are stored before they are
 * reported. The shed_as_ converters give a shed job the return type of an admitted one, so the
 * same two templates serve plain and unique enqueues.
 */
#include "storage/quota_gate.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quota/enqueue_quota.hpp"
#include "storage/storage.hpp"
#include "util/clock.hpp"

namespace tarvok {

namespace {

// True for an empty vector as well, so an empty batch goes straight to the ungated operation.
bool all_admitted(const std::vector<Admission>& answers) {
  return std::all_of(answers.begin(), answers.end(), [](const Admission& a) { return a.admitted(); });
}

// One request: admitted through `ungated`, or shed and recorded on its own (nothing else of the
// call can be stored, so there is nothing to share a transaction with).
template <class Out, class Ungated, class FromShed>
Result<Out> gate_one(const Storage& storage, EnqueueRequest request, Ungated&& ungated, FromShed&& from_shed) {
  // The span only borrows the request, so the request may be moved from only after this call has
  // answered.
  auto answers = TRY(admit_enqueue(storage, storage.quota_cache(), std::span<const EnqueueRequest>(&request, 1)));
  if (answers.front().admitted()) return ungated(std::move(request));
  std::vector<Job> shed{build_shed_job(std::move(request), std::move(*answers.front().shed_reason))};
  TRY(storage.record_shed_jobs(shed));
  return from_shed(std::move(shed.front()));
}

// A batch: all admitted goes to `ungated`; otherwise the admitted part and the shed part are
// stored together by `with_shed` (or the shed part alone when nothing was admitted), and the
// answers are put back in request order.
template <class Out, class Ungated, class WithShed, class FromShed>
Result<std::vector<Out>> gate_batch(const Storage& storage, std::vector<EnqueueRequest> requests, Ungated&& ungated,
                                    WithShed&& with_shed, FromShed&& from_shed) {
  auto answers = TRY(admit_enqueue(storage, storage.quota_cache(), requests));
  if (all_admitted(answers)) return ungated(std::move(requests));

  // Splitting loses the request order, so each part keeps its original positions beside it. With
  // requests A, B, C and B shed, admitted_at is {0, 2} and shed_at is {1}.
  std::vector<EnqueueRequest> admitted;
  std::vector<std::size_t> admitted_at;
  std::vector<Job> shed;
  std::vector<std::size_t> shed_at;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (answers[i].admitted()) {
      admitted.push_back(std::move(requests[i]));
      admitted_at.push_back(i);
    } else {
      shed.push_back(build_shed_job(std::move(requests[i]), std::move(*answers[i].shed_reason)));
      shed_at.push_back(i);
    }
  }

  std::vector<std::optional<Out>> slots(requests.size());
  if (admitted.empty()) {
    TRY(storage.record_shed_jobs(shed));
  } else {
    // The shed jobs go in by const reference because the answers below still need them, while the
    // admitted requests are given away; admitted_at therefore bounds the loop, not admitted.
    auto stored = TRY(with_shed(std::move(admitted), shed));
    for (std::size_t k = 0; k < stored.size() && k < admitted_at.size(); ++k) {
      slots[admitted_at[k]] = std::move(stored[k]);
    }
  }
  // Reached only once the store has succeeded, as TRY returns early on an error. In the example B
  // lands in slot 1, between the stored jobs of slots 0 and 2.
  for (std::size_t k = 0; k < shed.size(); ++k) slots[shed_at[k]] = from_shed(std::move(shed[k]));

  std::vector<Out> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

Job shed_as_job(Job job) {
  return job;
}

// The false says that the job was newly written as a dead letter, not found in the queue.
UniqueEnqueued shed_as_unique(Job job) {
  return UniqueEnqueued{std::move(job), false};
}

}  // namespace

Job build_shed_job(EnqueueRequest request, std::string reason) {
  Job job = new_job_from_request(std::move(request));
  // These assignments overwrite what new_job_from_request set, so they must come after it.
  job.status = JobStatus::Dead;
  job.error = std::move(reason);
  job.completed_at = now_ms();
  job.unique_key = std::nullopt;
  job.debounce_key = std::nullopt;
  return job;
}

Result<Job> Storage::enqueue(EnqueueRequest request) const {
  return gate_one<Job>(
      *this, std::move(request), [&](EnqueueRequest r) { return enqueue_ungated(std::move(r)); }, shed_as_job);
}

Result<UniqueEnqueued> Storage::enqueue_unique(EnqueueRequest request) const {
  return gate_one<UniqueEnqueued>(
      *this, std::move(request), [&](EnqueueRequest r) { return enqueue_unique_ungated(std::move(r)); },
      shed_as_unique);
}

Result<Job> Storage::enqueue_debounced(EnqueueRequest request, const DebounceOptions& options) const {
  // The lambda may hold options by reference because gate_one calls it before returning.
  return gate_one<Job>(
      *this, std::move(request), [&](EnqueueRequest r) { return enqueue_debounced_ungated(std::move(r), options); },
      shed_as_job);
}

Result<std::vector<Job>> Storage::enqueue_batch(std::vector<EnqueueRequest> requests) const {
  return gate_batch<Job>(
      *this, std::move(requests), [&](std::vector<EnqueueRequest> r) { return enqueue_batch_ungated(std::move(r)); },
      [&](std::vector<EnqueueRequest> r, const std::vector<Job>& shed) {
        return enqueue_batch_with_shed_ungated(std::move(r), shed);
      },
      shed_as_job);
}

Result<std::vector<UniqueEnqueued>> Storage::enqueue_unique_batch(std::vector<EnqueueRequest> requests) const {
  return gate_batch<UniqueEnqueued>(
      *this, std::move(requests),
      [&](std::vector<EnqueueRequest> r) { return enqueue_unique_batch_ungated(std::move(r)); },
      [&](std::vector<EnqueueRequest> r, const std::vector<Job>& shed) {
        return enqueue_unique_batch_with_shed_ungated(std::move(r), shed);
      },
      shed_as_unique);
}

}  // namespace tarvok
