#pragma once
// SchedulerMessage: what a scheduler side sends to an executor, one message per frame header.
//
// Same wire rules as ExecutorMessage (link/executor_message.hpp). Job's `namespace` and
// `metadata` are written as null when absent; `lease` and StepAck's `wake_at`, `error` and
// `failure` are left out. `capabilities`, `disabled_middleware` (empty) and `already` (false)
// are always written, read as their default when missing, and refused as null. In the array form
// only a trailing capabilities; disabled_middleware, metadata, lease; already, wake_at, error,
// failure may be left off; Shutdown takes no element after the tag, and in the object form
// ignores every other key.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/frame_preamble.hpp"
#include "job/step_failure_kind.hpp"
#include "json/json_error.hpp"

namespace tarvok {

namespace scheduler_message {
struct HelloAck {
  std::string scheduler_id;
  std::uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;

  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};
struct Job {
  std::string id;
  std::string task_name;
  std::uint64_t payload_len = 0;  // the job's payload bytes
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::string queue;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> namespace_;  // "namespace" on the wire
  std::vector<std::string> disabled_middleware;
  std::optional<std::string> metadata;  // JSON text
  std::optional<std::string> lease;

  friend bool operator==(const Job&, const Job&) = default;
};
struct JobSteps {
  std::string job_id;
  std::uint64_t payload_len = 0;  // the step snapshot's bytes

  friend bool operator==(const JobSteps&, const JobSteps&) = default;
};
struct StepAck {
  std::string job_id;
  std::int32_t seq = 0;
  bool ok = false;
  bool already = false;
  std::optional<std::int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<StepFailureKind> failure;

  friend bool operator==(const StepAck&, const StepAck&) = default;
};
struct Cancel {
  std::string job_id;

  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
}  // namespace scheduler_message

// Alternatives in the order of SchedulerMessageType.
using SchedulerMessage =
    std::variant<scheduler_message::HelloAck, scheduler_message::Job, scheduler_message::JobSteps,
                 scheduler_message::StepAck, scheduler_message::Cancel, scheduler_message::Shutdown>;

SchedulerMessageType scheduler_message_type(const SchedulerMessage& message);

// payload_len of Job and JobSteps; 0 for the others.
std::uint64_t scheduler_payload_len(const SchedulerMessage& message);

// The header without its line feed. Fails only for strings that are not UTF-8.
json::JsonResult<std::string> encode_scheduler_message(const SchedulerMessage& message);

// One header (a trailing line feed may be included): the message, or the JSON reader's error.
json::JsonResult<SchedulerMessage> decode_scheduler_message(std::string_view header);
// The same, for header bytes handed back from Python.
json::JsonResult<SchedulerMessage> decode_scheduler_message_bytes(std::span<const std::uint8_t> header);

}  // namespace tarvok
