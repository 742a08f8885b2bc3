#pragma once
// ExecutorMessage: what an executor sends to its scheduler side, one message per frame header.
//
// Wire form: a compact JSON object, "type" with the variant's tag first, then the fields in
// declaration order. A `lease` (and Hello's `token`, StepCommit's `wake_at`) is left out when
// absent; TaskLog's `extra_len` and Success's `result_len` are written as null. Reading also takes
// "type" anywhere, any key order, unknown keys, and the array form [tag, fields...] in which only
// a trailing `capabilities`, `token` or `lease` may be left off.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/step_kind.hpp"
#include "json/json_error.hpp"
#include "json/writer.hpp"
#include "scheduler/job_result.hpp"

namespace tarvok {

namespace executor_message {
struct Hello {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::uint32_t slots = 0;
  std::uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;  // a missing key reads as empty; null is refused
  std::optional<std::string> token;

  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Heartbeat {
  std::uint32_t free_slots = 0;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct Progress {
  std::string job_id;
  std::int32_t progress = 0;
  std::optional<std::string> lease;

  friend bool operator==(const Progress&, const Progress&) = default;
};
struct TaskLog {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::uint64_t> extra_len;  // the payload; absent = the line has no extra data
  std::optional<std::string> lease;

  friend bool operator==(const TaskLog&, const TaskLog&) = default;
};
struct Success {
  std::string job_id;
  std::optional<std::uint64_t> result_len;  // the payload; absent = no result, 0 = an empty one
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::optional<std::string> lease;

  friend bool operator==(const Success&, const Success&) = default;
};
struct Failure {
  std::string job_id;
  std::string error;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  bool should_retry = false;
  bool timed_out = false;
  std::optional<std::string> lease;

  friend bool operator==(const Failure&, const Failure&) = default;
};
struct Cancelled {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::optional<std::string> lease;

  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct StepCommit {
  std::string job_id;
  std::int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<std::int64_t> wake_at;
  std::uint64_t payload_len = 0;  // the step's result bytes
  std::optional<std::string> lease;

  friend bool operator==(const StepCommit&, const StepCommit&) = default;
};
struct Slept {
  std::string job_id;
  std::string task_name;
  std::int64_t wake_at = 0;
  std::int64_t wall_time_ns = 0;
  std::optional<std::string> lease;

  friend bool operator==(const Slept&, const Slept&) = default;
};
}  // namespace executor_message

using ExecutorMessage =
    std::variant<executor_message::Hello, executor_message::Heartbeat, executor_message::Progress,
                 executor_message::TaskLog, executor_message::Success, executor_message::Failure,
                 executor_message::Cancelled, executor_message::StepCommit, executor_message::Slept>;

// "hello", "heartbeat", ... in variant order.
std::string_view executor_message_type_name(const ExecutorMessage& message);

// The number of payload bytes the message declares: extra_len, result_len (0 when null) or
// payload_len; 0 for the others.
std::uint64_t executor_payload_len(const ExecutorMessage& message);

// The header without its line feed. Fails only for strings that are not UTF-8.
json::JsonResult<std::string> encode_executor_message(const ExecutorMessage& message);

// One header (a trailing line feed may be included): the message, or the JSON reader's error.
json::JsonResult<ExecutorMessage> decode_executor_message(std::string_view header);

// The terminal result a message reports, with its payload as the success result (none when
// result_len was null); nothing for the messages that end no attempt. The lease is not carried:
// the caller checks it before converting.
std::optional<JobResult> job_result_from_message(const ExecutorMessage& message, std::span<const std::uint8_t> payload);

}  // namespace tarvok
