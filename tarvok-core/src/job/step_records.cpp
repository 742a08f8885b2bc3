/*
 * Encodes and decodes the two recorded-step documents. Snapshot entries go through a field table,
 * singly or as a list, while a StepDoc is written and read by hand because its result travels as
 * base64 text. The base64 pair serves both directions of that one field and keeps an absent result
 * apart from an empty one.
 */
#include "job/step_records.hpp"

#include <array>

#include "json/record.hpp"
#include "util/base64.hpp"

namespace tarvok {

namespace {

using json::field;

constexpr auto kSnapshotEntryRecord = json::record<SnapshotEntry>(
    "SnapshotEntry", field("seq", &SnapshotEntry::seq), field("step_key", &SnapshotEntry::step_key),
    field("kind", &SnapshotEntry::kind), field("result_len", &SnapshotEntry::result_len),
    field("wake_at", &SnapshotEntry::wake_at), field("created_at", &SnapshotEntry::created_at));

// StepDoc's `result` is base64 text rather than a byte array, so its fields are read here over the
// record forms instead of through a field table.
constexpr std::array<std::string_view, 4> kStepDocNames = {"step_key", "kind", "result", "wake_at"};
// Runs parallel to kStepDocNames. The same positions are the case numbers in decode_step_doc, so
// all three must change together.
constexpr std::array<json::Presence, 4> kStepDocPresence = {json::Presence::Required, json::Presence::Required,
                                                            json::Presence::Required, json::Presence::Optional};

}  // namespace

void serialize_snapshot_entry(json::Writer& out, const SnapshotEntry& e) {
  json::write_record(out, kSnapshotEntryRecord, e);
}

std::string encode_snapshot_list(std::span<const SnapshotEntry> entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) serialize_snapshot_entry(w, e);
  w.end_array();
  return w.take();
}

json::Status read_json(json::Reader& r, SnapshotEntry& out) {
  return json::read_record(r, kSnapshotEntryRecord, out);
}

json::JsonResult<SnapshotEntry> decode_snapshot_entry(std::string_view text) {
  return json::decode_record(kSnapshotEntryRecord, text);
}

json::Status visit_snapshot_list(json::Reader& r, std::vector<SnapshotEntry>& out) {
  // The vector reader handles the array and calls the SnapshotEntry overload of read_json for its
  // elements.
  return json::read_json(r, out);
}

json::JsonResult<std::vector<SnapshotEntry>> decode_snapshot_list(std::string_view text) {
  return json::decode<std::vector<SnapshotEntry>>(text);
}

void serialize_base64_bytes(json::Writer& out, const std::optional<Bytes>& bytes) {
  if (bytes) {
    // Empty bytes are written as "" and only an absent value as null, so the difference survives a
    // round trip. The two bytes of "hi" become "aGk=".
    out.string(base64_encode(*bytes));
  } else {
    out.null();
  }
}

json::Status deserialize_base64_bytes(json::Reader& r, std::optional<Bytes>& out) {
  auto null = r.take_null();
  // Two separate answers: the outer result tells whether the input could be read, the inner flag
  // whether a null was there and has been consumed.
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) {
    out.reset();
    return {};
  }
  auto text = r.read_string_view();
  if (!text) return std::unexpected(std::move(text).error());
  // Strict decoding refuses other spellings of the same bytes, such as "aGk" without its padding.
  auto bytes = base64_decode_strict(*text);
  if (!bytes) return std::unexpected(r.error(bytes.error()));
  out = std::move(*bytes);
  return {};
}

std::string encode_step_doc(const StepDoc& doc) {
  json::Writer w(128);
  w.begin_object();
  w.field("step_key", doc.step_key);
  w.field("kind", doc.kind);
  // The key is written apart from its value here because the value needs the base64 writer;
  // field() would not use it.
  w.key("result");
  serialize_base64_bytes(w, doc.result);
  w.field("wake_at", doc.wake_at);
  w.end_object();
  return w.take();
}

json::JsonResult<StepDoc> decode_step_doc(std::string_view text) {
  json::Reader r(text);
  StepDoc doc;
  // Called with a field's position in kStepDocNames, it reads that field's value straight into
  // `doc`.
  auto read_one = [&](std::size_t index) -> json::Status {
    switch (index) {
      case 0:
        return json::read_json(r, doc.step_key);
      case 1:
        // Kind is plain text in a StepDoc, so an unknown kind does not fail here as it does in a
        // SnapshotEntry.
        return json::read_json(r, doc.kind);
      case 2:
        return deserialize_base64_bytes(r, doc.result);
      default:
        return json::read_json(r, doc.wake_at);
    }
  };
  static constexpr bool kPlainNames = json::detail::all_plain(kStepDocNames);
  if (auto st = json::detail::read_record_forms(r, "StepDoc", kStepDocNames, kStepDocPresence, false, read_one, {},
                                                kPlainNames);
      !st) {
    return std::unexpected(std::move(st).error());
  }
  // The record must be the whole document, so the reader is asked to confirm the end of the text.
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return doc;
}

}  // namespace tarvok
