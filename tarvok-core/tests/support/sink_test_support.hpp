#pragma once
// Small pieces the event-sink tests share: a variable set for one test, an outcome as text, and
// events to deliver.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "events/sink.hpp"

namespace tarvok::testing {

// A variable set for the life of one test.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
};

// "Delivered", "Retryable: <message>" or "Rejected: <message>".
std::string outcome_text(const events::DeliveryOutcome& outcome);

// `n` job.started events of jobs "job-0", "job-1", ... on queue "default", task "task", attempt 0.
std::vector<events::SharedEvent> started_events(std::size_t n);

}  // namespace tarvok::testing
