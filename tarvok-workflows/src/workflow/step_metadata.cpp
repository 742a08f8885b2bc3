#include "workflow/step_metadata.hpp"

#include <array>
#include <cstddef>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tarvok::workflow {

namespace {

constexpr std::array<std::string_view, 14> kFieldNames{
    "task_name", "queue",     "args_template", "kwargs_template", "max_retries", "timeout_ms", "priority", "fan_out",
    "fan_in",    "condition", "gate",          "sub_workflow",    "compensate",  "cache"};

void write_step(json::Writer& w, const StepMetadata& m) {
  w.begin_object();
  w.key("task_name");
  w.string(m.task_name);
  auto text = [&](std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(name);
    w.string(*v);
  };
  auto integer = [&](std::string_view name, const auto& v) {
    if (!v) return;
    w.key(name);
    w.integer(*v);
  };
  text("queue", m.queue);
  text("args_template", m.args_template);
  text("kwargs_template", m.kwargs_template);
  integer("max_retries", m.max_retries);
  integer("timeout_ms", m.timeout_ms);
  integer("priority", m.priority);
  text("fan_out", m.fan_out);
  text("fan_in", m.fan_in);
  text("condition", m.condition);
  text("gate", m.gate);
  text("sub_workflow", m.sub_workflow);
  text("compensate", m.compensate);
  text("cache", m.cache);
  w.end_object();
}

// Reads the value of field `index` into its member.
json::Status read_field(json::Reader& r, StepMetadata& m, std::size_t index) {
  switch (index) {
    case 0:
      return json::read_json(r, m.task_name);
    case 1:
      return json::read_json(r, m.queue);
    case 2:
      return json::read_json(r, m.args_template);
    case 3:
      return json::read_json(r, m.kwargs_template);
    case 4:
      return json::read_json(r, m.max_retries);
    case 5:
      return json::read_json(r, m.timeout_ms);
    case 6:
      return json::read_json(r, m.priority);
    case 7:
      return json::read_json(r, m.fan_out);
    case 8:
      return json::read_json(r, m.fan_in);
    case 9:
      return json::read_json(r, m.condition);
    case 10:
      return json::read_json(r, m.gate);
    case 11:
      return json::read_json(r, m.sub_workflow);
    case 12:
      return json::read_json(r, m.compensate);
    default:
      return json::read_json(r, m.cache);
  }
}

// Only the object form: a step written as an array is refused like any other non-object.
json::Status read_step(json::Reader& r, StepMetadata& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != json::Kind::Object) return std::unexpected(r.invalid_type("struct StepMetadata"));
  if (auto st = r.begin_object(); !st) return st;
  std::array<bool, kFieldNames.size()> seen{};
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    std::size_t index = kFieldNames.size();
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (kFieldNames[i] == **key) {
        index = i;
        break;
      }
    }
    if (index == kFieldNames.size()) {
      if (auto st = r.skip_value(); !st) return st;
      continue;
    }
    if (seen[index]) return std::unexpected(r.error(json::duplicate_field(kFieldNames[index])));
    seen[index] = true;
    if (auto st = read_field(r, out, index); !st) return st;
  }
  if (!seen[0]) return std::unexpected(r.error(json::missing_field("task_name")));
  return {};
}

}  // namespace

std::string encode_step_metadata_json(const StepMetadata& metadata) {
  json::Writer w;
  write_step(w, metadata);
  return w.take();
}

std::string encode_step_metadata_map_json(const StepMetadataMap& map) {
  json::Writer w(64 + 96 * map.size());
  w.begin_object();
  for (const auto& [name, metadata] : map) {
    w.key(name);
    write_step(w, metadata);
  }
  w.end_object();
  return w.take();
}

json::JsonResult<StepMetadataMap> parse_step_metadata_map(std::string_view text) {
  json::Reader r(text);
  StepMetadataMap map;
  if (auto st = r.begin_object(); !st) return std::unexpected(std::move(st).error());
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) break;
    std::string name(**key);  // the key's view ends with the reader's next call
    StepMetadata metadata;
    if (auto st = read_step(r, metadata); !st) return std::unexpected(std::move(st).error());
    map.insert_or_assign(std::move(name), std::move(metadata));
  }
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return map;
}

bool step_metadata_maps_equal(const StepMetadataMap& a, const StepMetadataMap& b) {
  return a == b;
}

}  // namespace tarvok::workflow
