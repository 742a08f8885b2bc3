/*
 * Turns recorded steps into bytes and back, and turns a refused commit's reply into a typed error.
 * A snapshot's metadata line holds each result's length, and the decoder uses those lengths to cut
 * up the bytes behind it, so both directions must visit the steps in the same order. For stored
 * rows, step_doc_json builds the document that decode_step_row later reads behind the timestamp.
 * Snapshot faults come back as StepUnavailable, row faults as Serialization or Json errors.
 */
#include "step/snapshot.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

#include "job/step_records.hpp"
#include "util/decimal.hpp"
#include "util/unicode.hpp"

namespace tarvok {

namespace {

CoreError unavailable(std::string message) {
  return core_error::StepUnavailable{std::move(message)};
}

CoreError serialization(std::string message) {
  return core_error::Serialization{std::move(message)};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Bytes encode_step_snapshot(std::span<const RecordedStep> steps) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(steps.size());
  for (const auto& s : steps) {
    // A step without a result keeps an absent length, while an empty result gets length 0; the
    // decoder needs that difference to restore one as no result and the other as empty bytes.
    std::optional<std::uint64_t> result_len;
    if (s.result) result_len = s.result->size();
    entries.push_back(SnapshotEntry{s.seq, s.step_key, s.kind, result_len, s.wake_at, s.created_at});
  }
  const std::string line = encode_snapshot_list(entries);
  Bytes out(line.begin(), line.end());
  out.push_back('\n');
  // Same order and same condition as the lengths above. Results of 3 and 5 bytes put 8 bytes after
  // the line feed, with no separators, so only the lengths tell them apart.
  for (const auto& s : steps) {
    if (s.result) out.insert(out.end(), s.result->begin(), s.result->end());
  }
  return out;
}

Result<std::vector<RecordedStep>> decode_step_snapshot(std::string_view job_id, std::span<const std::uint8_t> payload) {
  // The first line feed is the right split even when results contain line feeds: JSON text escapes
  // them inside strings, and the results come after the metadata.
  const auto newline = std::ranges::find(payload, std::uint8_t{'\n'});
  if (newline == payload.end()) {
    return std::unexpected(unavailable(fmt::format("the step snapshot for job {} has no metadata line", job_id)));
  }
  const auto line_len = static_cast<std::size_t>(newline - payload.begin());
  auto entries = decode_snapshot_list(as_text(payload.first(line_len)));
  if (!entries) {
    return std::unexpected(unavailable(fmt::format("the step snapshot for job {} has an unreadable metadata line: {}",
                                                   job_id, entries.error().display())));
  }
  auto tail = payload.subspan(line_len + 1);
  std::vector<RecordedStep> steps;
  steps.reserve(entries->size());
  for (auto& e : *entries) {
    RecordedStep step{std::string(job_id), std::move(e.step_key), e.seq, e.kind, std::nullopt, e.wake_at, e.created_at};
    if (e.result_len) {
      // Compared before the length is narrowed or used, so the slice below stays inside the
      // payload. With 3 bytes left and a length of 5, the error reports "3 of 5 bytes".
      if (tail.size() < *e.result_len) {
        return std::unexpected(
            unavailable(fmt::format("the step snapshot for job {} is truncated at step {} ({} of {} bytes)", job_id,
                                    shorten_step_key(step.step_key), tail.size(), *e.result_len)));
      }
      const auto n = static_cast<std::size_t>(*e.result_len);
      step.result = Bytes(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n));
      // Moves past this result so that the next step with a length starts at its own first byte;
      // steps without one leave the tail alone.
      tail = tail.subspan(n);
    }
    steps.push_back(std::move(step));
  }
  // Leftover bytes mean the lengths and the results disagree, so the whole snapshot is refused
  // instead of returning steps whose results may be cut wrongly.
  if (!tail.empty()) {
    return std::unexpected(unavailable(
        fmt::format("the step snapshot for job {} carries {} byte(s) no step claims", job_id, tail.size())));
  }
  return steps;
}

Result<std::string> step_doc_json(const StepCommitRequest& commit, std::optional<std::int64_t> wake_at) {
  std::string doc =
      encode_step_doc(StepDoc{commit.step_key, std::string(step_kind_name(commit.kind)), commit.result, wake_at});
  // The encoder returns plain text and has no way to report a bad key, so the finished document is
  // checked before a caller can store it.
  if (!is_valid_utf8(doc)) {
    return std::unexpected(json_error(JsonError{"the step key is not valid UTF-8", std::nullopt, std::nullopt}));
  }
  return doc;
}

Result<RecordedStep> decode_step_row(std::string_view job_id, std::int32_t seq, std::string_view row) {
  const auto newline = row.find('\n');
  if (newline == std::string_view::npos) {
    return std::unexpected(serialization(fmt::format("malformed step row for job {} at {}", job_id, seq)));
  }
  // For a row "1700\n{...}" this reads 1700 and the document starts after the line feed. The
  // position comes from the caller, as the row does not hold it.
  const auto created_at = parse_signed_decimal(row.substr(0, newline));
  if (!created_at) {
    return std::unexpected(serialization(fmt::format("malformed step timestamp for job {} at {}", job_id, seq)));
  }
  auto doc = decode_step_doc(row.substr(newline + 1));
  if (!doc) return std::unexpected(json_error(std::move(doc).error()));
  // Any kind text other than the sleep name is taken as Run.
  const StepKind kind = doc->kind == step_kind_name(StepKind::Sleep) ? StepKind::Sleep : StepKind::Run;
  return RecordedStep{std::string(job_id), std::move(doc->step_key), seq, kind, std::move(doc->result), doc->wake_at,
                      *created_at};
}

CoreError interpret_step_commit_reply(const StepCommitRequest& commit, const StepLimits& limits,
                                      std::span<const std::string> reply) {
  // A missing element reads as empty text, so a short reply cannot index past the end. The views
  // point into `reply`, which outlives them here.
  auto element = [&](std::size_t i) -> std::string_view { return i < reply.size() ? reply[i] : std::string_view(); };
  auto divergence = [&](std::string expected, std::string found) -> CoreError {
    return core_error::StepDivergence{commit.job_id, commit.seq, std::move(expected), std::move(found)};
  };
  // The count that broke a limit; 0 when the element is missing or not a number, so the limit
  // error is still reported.
  auto actual = [&] { return parse_unsigned_decimal(element(1)).value_or(0); };
  const std::string_view code = element(0);
  if (reply.empty()) {
    return unavailable(fmt::format("unexpected step reply for job {}: <empty>", commit.job_id));
  }
  if (code == "gap") return divergence("the next unused position", fmt::format("position {}", commit.seq));
  if (code == "key_taken") {
    return divergence("an unused step key",
                      fmt::format("'{}', already committed at position {}", commit.step_key, element(1)));
  }
  // Elements 1 and 2 describe the recorded step and become the expected side; the commit's own
  // kind and key become the found side.
  if (code == "diverged") {
    return divergence(fmt::format("a {} step '{}'", element(1), element(2)),
                      fmt::format("a {} step '{}'", step_kind_name(commit.kind), commit.step_key));
  }
  if (code == "diverged_result") {
    return divergence(fmt::format("the stored result of '{}'", element(2)), "a different result for the same step");
  }
  if (code == "too_big")
    return core_error::StepLimitExceeded{commit.step_key, "total bytes", actual(), limits.max_total_bytes};
  if (code == "too_many")
    return core_error::StepLimitExceeded{commit.step_key, "step count", actual(), limits.max_steps};
  if (code == "claim_lost") return core_error::ClaimLost{commit.job_id};
  // An unknown code is reported as unavailable with its text, not mapped to a divergence or a
  // limit.
  return unavailable(fmt::format("unexpected step reply for job {}: {}", commit.job_id, code));
}

}  // namespace tarvok
