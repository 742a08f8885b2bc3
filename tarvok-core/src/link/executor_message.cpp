/*
 * Translates executor messages between their variant type and the JSON header line, and turns the
 * ones that end an attempt into job results. One field table per message drives both directions:
 * encoding visits the variant and writes the table's fields after the tag, while decoding finds
 * the tag's index, holds the fields and reads them through the table with the same index. The tag
 * list, the switch in read_variant and the alternatives of ExecutorMessage therefore have to stay
 * in one order. Payload bytes are not part of the header; only their declared length passes
 * through here.
 */
#include "link/executor_message.hpp"

#include <array>

#include "json/record.hpp"
#include "link/message_codec.hpp"
#include "util/overloaded.hpp"

namespace tarvok {

namespace {

namespace m = executor_message;
using json::field;
using json::Presence;

// The position of a tag is the index of its alternative in ExecutorMessage, used for encoding
// through index() and for decoding through the switch in read_variant. Moving one entry alone
// would label messages as another type.
constexpr std::array<std::string_view, 9> kTags = {"hello",   "heartbeat", "progress",    "task_log", "success",
                                                   "failure", "cancelled", "step_commit", "slept"};

// Only a trailing capabilities, token or lease may be left off the array form, so those are the
// Defaulted fields; the struct's initializers are their defaults.
constexpr auto kHello = json::record<m::Hello>(
    "variant ExecutorMessage::Hello", field("executor_id", &m::Hello::executor_id), field("sdk", &m::Hello::sdk),
    field("version", &m::Hello::version), field("tasks", &m::Hello::tasks), field("slots", &m::Hello::slots),
    field("protocol_version", &m::Hello::protocol_version),
    field("capabilities", &m::Hello::capabilities, Presence::Defaulted),
    field("token", &m::Hello::token, Presence::Defaulted));
// Nothing is Defaulted here, so a heartbeat without free_slots is refused instead of reading as 0
// slots.
constexpr auto kHeartbeat =
    json::record<m::Heartbeat>("variant ExecutorMessage::Heartbeat", field("free_slots", &m::Heartbeat::free_slots));
// The order of the fields is the order on the wire, so the array form is the tag, job_id, progress
// and then an optional lease. A new field placed between them would shift the positions for peers
// that send arrays.
constexpr auto kProgress = json::record<m::Progress>(
    "variant ExecutorMessage::Progress", field("job_id", &m::Progress::job_id),
    field("progress", &m::Progress::progress), field("lease", &m::Progress::lease, Presence::Defaulted));
// extra_len is optional in the struct but not Defaulted in the table, because another field
// follows it and the array form could not drop it without shifting lease.
constexpr auto kTaskLog =
    json::record<m::TaskLog>("variant ExecutorMessage::TaskLog", field("job_id", &m::TaskLog::job_id),
                             field("task_name", &m::TaskLog::task_name), field("level", &m::TaskLog::level),
                             field("message", &m::TaskLog::message), field("extra_len", &m::TaskLog::extra_len),
                             field("lease", &m::TaskLog::lease, Presence::Defaulted));
// result_len stands before task_name, as in the struct. The array form depends on this position,
// so a null has to hold the place when there is no result.
constexpr auto kSuccess = json::record<m::Success>(
    "variant ExecutorMessage::Success", field("job_id", &m::Success::job_id),
    field("result_len", &m::Success::result_len), field("task_name", &m::Success::task_name),
    field("wall_time_ns", &m::Success::wall_time_ns), field("lease", &m::Success::lease, Presence::Defaulted));
// This order differs from that of job_result::Failure, where task_name and wall_time_ns come
// before the retry counters. job_result_from_message does the reordering.
constexpr auto kFailure = json::record<m::Failure>(
    "variant ExecutorMessage::Failure", field("job_id", &m::Failure::job_id), field("error", &m::Failure::error),
    field("retry_count", &m::Failure::retry_count), field("max_retries", &m::Failure::max_retries),
    field("task_name", &m::Failure::task_name), field("wall_time_ns", &m::Failure::wall_time_ns),
    field("should_retry", &m::Failure::should_retry), field("timed_out", &m::Failure::timed_out),
    field("lease", &m::Failure::lease, Presence::Defaulted));
constexpr auto kCancelled = json::record<m::Cancelled>(
    "variant ExecutorMessage::Cancelled", field("job_id", &m::Cancelled::job_id),
    field("task_name", &m::Cancelled::task_name), field("wall_time_ns", &m::Cancelled::wall_time_ns),
    field("lease", &m::Cancelled::lease, Presence::Defaulted));
// wake_at may be absent and is then left out of the object, whereas payload_len is a plain number
// that is always written, 0 included.
constexpr auto kStepCommit = json::record<m::StepCommit>(
    "variant ExecutorMessage::StepCommit", field("job_id", &m::StepCommit::job_id), field("seq", &m::StepCommit::seq),
    field("step_key", &m::StepCommit::step_key), field("kind", &m::StepCommit::kind),
    field("wake_at", &m::StepCommit::wake_at), field("payload_len", &m::StepCommit::payload_len),
    field("lease", &m::StepCommit::lease, Presence::Defaulted));
// Zero-based position of "kind" in kStepCommit: job_id is 0, seq 1, step_key 2, kind 3. It must
// change together with the table, or the custom reader below would be applied to another field.
constexpr std::size_t kStepCommitKind = 3;
// A slept message must carry its wake_at, unlike a step commit, so the field is a plain integer in
// the struct.
constexpr auto kSlept = json::record<m::Slept>(
    "variant ExecutorMessage::Slept", field("job_id", &m::Slept::job_id), field("task_name", &m::Slept::task_name),
    field("wake_at", &m::Slept::wake_at), field("wall_time_ns", &m::Slept::wall_time_ns),
    field("lease", &m::Slept::lease, Presence::Defaulted));

// The lengths of a frame's payload are written as null when absent; every other optional is left out.
constexpr std::array<std::string_view, 2> kNullWhenAbsent = {"extra_len", "result_len"};

// Reads a step commit field by field, because "kind" is an enum sent as a name and needs a reader
// of its own. The callback receives the field's table index and passes everything but that one
// back to the table.
json::JsonResult<m::StepCommit> read_step_commit(const link_codec::HeldFields& held) {
  return link_codec::read_fields_with(held, kStepCommit, [](json::Reader& r, m::StepCommit& out, std::size_t i) {
    // The excluded index is a template argument, so the table reader is built without a case for
    // the enum field.
    if (i != kStepCommitKind) return link_codec::read_table_field_except<kStepCommitKind>(r, kStepCommit, out, i);
    return link_codec::read_unit_enum(r, [&](std::string_view name) -> json::Status {
      auto kind = step_kind_from_name(name);
      if (!kind) {
        // An unknown name is reported together with the accepted ones, built from step_kind_name
        // so that the error text follows the names in use. The two nullopt values leave the
        // error's optional members unset.
        const std::array<std::string_view, 2> names = {step_kind_name(StepKind::Run), step_kind_name(StepKind::Sleep)};
        return std::unexpected(JsonError{json::unknown_variant(name, names), std::nullopt, std::nullopt});
      }
      out.kind = *kind;
      return {};
    });
  });
}

// Picks the field table by tag index. Each read gives a result of its own message type, and widen
// turns it into a result of the whole variant, passing an error on.
json::JsonResult<ExecutorMessage> read_variant(const link_codec::HeldFields& held) {
  switch (held.variant) {
    case 0:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kHello));
    case 1:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kHeartbeat));
    case 2:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kProgress));
    case 3:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kTaskLog));
    case 4:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kSuccess));
    case 5:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kFailure));
    case 6:
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kCancelled));
    case 7:
      return link_codec::widen<ExecutorMessage>(read_step_commit(held));
    default:  // 8, slept: hold_fields answers only indexes of kTags
      return link_codec::widen<ExecutorMessage>(link_codec::read_fields(held, kSlept));
  }
}

}  // namespace

std::string_view executor_message_type_name(const ExecutorMessage& message) {
  return kTags[message.index()];
}

// Each alternative has its own lambda and there is no catch-all, so a message type added to the
// variant does not compile until its payload length is decided here. An absent length and a length
// of 0 both answer 0; whoever needs the difference must look at the optional itself.
std::uint64_t executor_payload_len(const ExecutorMessage& message) {
  return std::visit(Overloaded{
                        [](const m::TaskLog& v) -> std::uint64_t { return v.extra_len.value_or(0); },
                        [](const m::Success& v) -> std::uint64_t { return v.result_len.value_or(0); },
                        [](const m::StepCommit& v) -> std::uint64_t { return v.payload_len; },
                        [](const m::Hello&) -> std::uint64_t { return 0; },
                        [](const m::Heartbeat&) -> std::uint64_t { return 0; },
                        [](const m::Progress&) -> std::uint64_t { return 0; },
                        [](const m::Failure&) -> std::uint64_t { return 0; },
                        [](const m::Cancelled&) -> std::uint64_t { return 0; },
                        [](const m::Slept&) -> std::uint64_t { return 0; },
                    },
                    message);
}

// The callback writes only the fields; the tag is handed to encode_header separately. Only TaskLog
// and Success pass kNullWhenAbsent, as they own the two lengths named there. A new optional length
// that must appear as null needs its key in that list and the list passed in its branch.
json::JsonResult<std::string> encode_executor_message(const ExecutorMessage& message) {
  return link_codec::encode_header(executor_message_type_name(message), [&](json::Writer& w) {
    std::visit(Overloaded{
                   [&](const m::Hello& v) { link_codec::write_fields(w, kHello, v); },
                   [&](const m::Heartbeat& v) { link_codec::write_fields(w, kHeartbeat, v); },
                   [&](const m::Progress& v) { link_codec::write_fields(w, kProgress, v); },
                   [&](const m::TaskLog& v) { link_codec::write_fields(w, kTaskLog, v, kNullWhenAbsent); },
                   [&](const m::Success& v) { link_codec::write_fields(w, kSuccess, v, kNullWhenAbsent); },
                   [&](const m::Failure& v) { link_codec::write_fields(w, kFailure, v); },
                   [&](const m::Cancelled& v) { link_codec::write_fields(w, kCancelled, v); },
                   [&](const m::StepCommit& v) { link_codec::write_fields(w, kStepCommit, v); },
                   [&](const m::Slept& v) { link_codec::write_fields(w, kSlept, v); },
               },
               message);
  });
}

// decode_header matches the tag against kTags and calls read_variant with the index it found,
// which is why the switch there can treat its default as the last tag.
json::JsonResult<ExecutorMessage> decode_executor_message(std::string_view header) {
  return link_codec::decode_header(header, kTags, "internally tagged enum ExecutorMessage", read_variant);
}

// The payload is taken as it is given and not compared with the declared length, so it has to be
// the one read with this message. Only Success uses it.
std::optional<JobResult> job_result_from_message(const ExecutorMessage& message,
                                                 std::span<const std::uint8_t> payload) {
  return std::visit(
      Overloaded{
          [&](const m::Success& v) -> std::optional<JobResult> {
            std::optional<Bytes> result;
            // The presence of result_len decides, not the size of the payload: a length of 0 gives
            // an engaged, empty Bytes, while null leaves the result unset.
            if (v.result_len) result = Bytes(payload.begin(), payload.end());
            return job_result::Success{v.job_id, v.task_name, std::move(result), v.wall_time_ns, std::nullopt};
          },
          [](const m::Failure& v) -> std::optional<JobResult> {
            // The members are filled by position, so this list must follow the declaration order
            // of job_result::Failure. Several neighbours share a type, and a swap of the two
            // counters or the two flags would still compile.
            return job_result::Failure{v.job_id,      v.error,        v.task_name, v.wall_time_ns, v.retry_count,
                                       v.max_retries, v.should_retry, v.timed_out, std::nullopt};
          },
          [](const m::Cancelled& v) -> std::optional<JobResult> {
            return job_result::Cancelled{v.job_id, v.task_name, v.wall_time_ns, std::nullopt};
          },
          [](const m::Slept& v) -> std::optional<JobResult> {
            return job_result::Slept{v.job_id, v.task_name, v.wake_at, v.wall_time_ns, std::nullopt};
          },
          [](const m::Hello&) -> std::optional<JobResult> { return std::nullopt; },
          [](const m::Heartbeat&) -> std::optional<JobResult> { return std::nullopt; },
          [](const m::Progress&) -> std::optional<JobResult> { return std::nullopt; },
          [](const m::TaskLog&) -> std::optional<JobResult> { return std::nullopt; },
          [](const m::StepCommit&) -> std::optional<JobResult> { return std::nullopt; },
      },
      message);
}

}  // namespace tarvok
