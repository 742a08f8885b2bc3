/*
 * Converts between a Dag, plain records and JSON text. Writing copies the Dag into records and
 * then emits them by hand, while reading is driven by the field tables, one per record type. The
 * two directions share no description of the format, so member names must be kept equal in both.
 * Reading stops at the records; it does not build a Dag.
 */
#include "graph/serialization.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace vindel {

namespace {

// Field order matters: it is the order of the elements when a record is given as an array, so
// reordering changes which inputs are accepted.
constexpr auto kNodeFields =
    json::record<SerializableNode>("SerializableNode", json::field("name", &SerializableNode::name),
                                   json::field("payload", &SerializableNode::payload));
constexpr auto kEdgeFields = json::record<SerializableEdge>(
    "SerializableEdge", json::field("from", &SerializableEdge::from), json::field("to", &SerializableEdge::to),
    json::field("weight", &SerializableEdge::weight), json::field("label", &SerializableEdge::label));
constexpr auto kGraphFields =
    json::record<SerializableGraph>("SerializableGraph", json::field("nodes", &SerializableGraph::nodes),
                                    json::field("edges", &SerializableGraph::edges));

void write_node(json::Writer& w, const SerializableNode& n) {
  w.begin_object();
  w.field("name", n.name);
  if (n.payload) w.field("payload", *n.payload);
  w.end_object();
}

void write_edge(json::Writer& w, const SerializableEdge& e) {
  w.begin_object();
  w.field("from", e.from);
  w.field("to", e.to);
  // Written even at the default 1.0, because reading requires it. A non-finite weight becomes
  // null, which the reader then refuses.
  w.field("weight", e.weight);
  if (e.label) w.field("label", *e.label);
  w.end_object();
}

}  // namespace

SerializableGraph dag_to_serializable(const Dag& dag) {
  SerializableGraph g;
  g.nodes.reserve(dag.graph.node_count());
  // Index order is insertion order, so graph_from_serializable gives every node and edge its old
  // index again, and with it the same newest-first walk.
  for (const auto& name : dag.graph.nodes()) g.nodes.push_back(SerializableNode{name, std::nullopt});
  g.edges.reserve(dag.graph.edge_count());
  for (const auto& e : dag.graph.edges()) {
    g.edges.push_back(
        SerializableEdge{dag.graph.name(e.source), dag.graph.name(e.target), e.data.weight, e.data.label});
  }
  return g;
}

std::string serializable_graph_json(const SerializableGraph& g) {
  json::Writer w(json::Layout::Pretty, 128);
  w.begin_object();
  // Both keys are written even for an empty graph, each with "[]".
  w.key("nodes");
  w.begin_array();
  for (const auto& n : g.nodes) write_node(w, n);
  w.end_array();
  w.key("edges");
  w.begin_array();
  for (const auto& e : g.edges) write_edge(w, e);
  w.end_array();
  w.end_object();
  return w.take();
}

GraphResult<std::string> write_workflow_dag_json(const Dag& dag) {
  // The records are a full copy of the names and labels, so the text no longer depends on the Dag
  // once they are built.
  return serializable_graph_json(dag_to_serializable(dag));
}

json::JsonResult<SerializableGraph> read_workflow_dag_json(std::string_view bytes) {
  return json::decode_record(kGraphFields, bytes);
}

// The three overloads differ only in the table they pass, pairing each record type with its own
// fields.
json::Status read_json(json::Reader& r, SerializableNode& out) {
  return json::read_record(r, kNodeFields, out);
}

json::Status read_json(json::Reader& r, SerializableEdge& out) {
  return json::read_record(r, kEdgeFields, out);
}

json::Status read_json(json::Reader& r, SerializableGraph& out) {
  return json::read_record(r, kGraphFields, out);
}

}  // namespace vindel
