#pragma once
// The recorded-step documents: SnapshotEntry (one element of the step snapshot an executor
// receives) and StepDoc (one step as the Redis backend stores it), with their JSON forms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/step_kind.hpp"
#include "json/json_error.hpp"
#include "json/writer.hpp"

namespace tarvok {

struct SnapshotEntry {
  std::int32_t seq = 0;
  std::string step_key;  // "name#occurrence" or "name:caller_key"
  StepKind kind = StepKind::Run;
  std::optional<std::uint64_t> result_len;  // bytes of result after the metadata line; absent = no result
  std::optional<std::int64_t> wake_at;      // sleep steps
  std::int64_t created_at = 0;

  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// Writes one entry as the next value of `out` (inside the snapshot's array, commas included).
void serialize_snapshot_entry(json::Writer& out, const SnapshotEntry& e);
// The snapshot's metadata line: a JSON array of the entries, [] when there are none.
std::string encode_snapshot_list(std::span<const SnapshotEntry> entries);

json::Status read_json(json::Reader& r, SnapshotEntry& out);
json::JsonResult<SnapshotEntry> decode_snapshot_entry(std::string_view text);
// Reads the array of entries at the reader's position; any other value is a wrong type.
json::Status visit_snapshot_list(json::Reader& r, std::vector<SnapshotEntry>& out);
json::JsonResult<std::vector<SnapshotEntry>> decode_snapshot_list(std::string_view text);

// Position and creation time are kept beside the document, not in it.
struct StepDoc {
  std::string step_key;
  std::string kind;             // any text reads; only "sleep" means a sleep step
  std::optional<Bytes> result;  // as padded base64 text; empty bytes are present, not absent
  std::optional<std::int64_t> wake_at;

  friend bool operator==(const StepDoc&, const StepDoc&) = default;
};

std::string encode_step_doc(const StepDoc& doc);
// `result` must be present as a key (null allowed); `wake_at` may be missing.
json::JsonResult<StepDoc> decode_step_doc(std::string_view text);

// The `result` field: base64 text or null. Reading accepts only canonical base64 and fails with the
// decoder's message at the end of the string.
void serialize_base64_bytes(json::Writer& out, const std::optional<Bytes>& bytes);
json::Status deserialize_base64_bytes(json::Reader& r, std::optional<Bytes>& out);

}  // namespace tarvok
