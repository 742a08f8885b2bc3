#pragma once
// The workers running on one queue object, as the heartbeat needs them: the row each registered
// with, to register it again when its row is found gone (another worker took it for dead), its
// outage record, and a way to make its scheduler check its claims once it is back.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/storage.hpp"

namespace tarvok {
class OutageGrace;  // scheduler/outage_grace.hpp
}

namespace tarvok::py {

class WorkerMembership {
 public:
  struct Member {
    WorkerRecord row;
    std::shared_ptr<OutageGrace> grace;
    // Called after the row was registered again; must not wait on storage.
    std::function<void()> rejoined;
  };

  // From registration until the stop sequence unregisters the worker.
  void enlist(Member member);
  void leave(const std::string& worker_id);
  std::optional<Member> find(const std::string& worker_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Member, std::less<>> members_;
};

}  // namespace tarvok::py
