#pragma once
// The graph's JSON form: the records, the writer and the reader.
//
// Writing is deterministic down to the byte, since a definition submitted again must carry
// identical bytes: pretty layout (json::Layout::Pretty: two-space indent, ": ", "[]" for an empty
// array, no final newline); members in field order; `payload` and `label` left out when none; a
// weight in the JSON writer's float text, null when not finite.
//
// Reading takes each record as an object (members in any order, unknown ones skipped, a member
// twice or a required one missing refused) or as an array of its fields in order: [nodes, edges],
// [name, payload], [from, to, weight, label]. `weight` must be a number (null refused); a null or
// absent `payload` or `label` is none. Failures are the JSON reader's texts and positions. The
// reader checks the form only: names and cycles are graph_from_serializable's business.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/mod.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace vindel {

namespace json = tarvok::json;

struct SerializableNode {
  std::string name;
  std::optional<json::Value> payload;

  friend bool operator==(const SerializableNode&, const SerializableNode&) = default;
};

// One edge from predecessor to successor.
struct SerializableEdge {
  std::string from;
  std::string to;
  double weight = 0.0;
  std::optional<std::string> label;

  friend bool operator==(const SerializableEdge&, const SerializableEdge&) = default;
};

struct SerializableGraph {
  std::vector<SerializableNode> nodes;
  std::vector<SerializableEdge> edges;

  friend bool operator==(const SerializableGraph&, const SerializableGraph&) = default;
};

// Nodes in index order (names only, no payload), edges in index order.
SerializableGraph dag_to_serializable(const Dag& dag);

// The bytes of `g` in the layout above. Writing to memory cannot fail.
std::string serializable_graph_json(const SerializableGraph& g);

// The bytes of dag_to_serializable(dag). The error case (Other, "JSON serialization failed: {}")
// belongs to the interface; output to memory never takes it.
GraphResult<std::string> write_workflow_dag_json(const Dag& dag);

// A whole document holding one graph. The caller checks first that the bytes are UTF-8.
json::JsonResult<SerializableGraph> read_workflow_dag_json(std::string_view bytes);

json::Status read_json(json::Reader& r, SerializableNode& out);
json::Status read_json(json::Reader& r, SerializableEdge& out);
json::Status read_json(json::Reader& r, SerializableGraph& out);

}  // namespace vindel
