/*
 * Keeps worker records in a map under one mutex: enlisting a known id replaces its record, leaving
 * with an unknown id does nothing, and find returns a copy usable after the lock is released.
 */
#include "py_queue/membership.hpp"

#include <utility>

namespace tarvok::py {

void WorkerMembership::enlist(Member member) {
  std::lock_guard lock(mu_);
  // Copied out first, because member is moved from in the next call.
  std::string id = member.row.worker_id;
  members_.insert_or_assign(std::move(id), std::move(member));
}

void WorkerMembership::leave(const std::string& worker_id) {
  std::lock_guard lock(mu_);
  members_.erase(worker_id);
}

std::optional<WorkerMembership::Member> WorkerMembership::find(const std::string& worker_id) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(worker_id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvok::py
