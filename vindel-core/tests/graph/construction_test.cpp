/*
 * Checks the operations that build a graph, add_node, add_edge and graph_from_serializable,
 * together with the texts their errors display. Cases run mostly from tables: a graph is built,
 * one call is made, and the result's text is compared through outcome. For the refused add_node
 * and add_edge calls a Snapshot taken just before must equal one taken just after, so a call that
 * fails halfway and leaves a node, an edge or a raised counter behind is caught.
 */
#include "graph/construction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dag_builder.hpp"

namespace vindel {
namespace {

using testing::build_dag;
using testing::EdgeSpec;
using testing::outcome;

// Everything a failed mutation must leave alone.
struct Snapshot {
  std::size_t nodes;
  std::size_t edges;
  // The serial the next added node receives, so a refused add must not use one up.
  std::uint64_t next_serial;
  // Part of the snapshot because topological_order trusts its cached list while this number is
  // unchanged.
  std::uint64_t generation;

  explicit Snapshot(const Dag& d)
      : nodes(d.graph.node_count()),
        edges(d.graph.edge_count()),
        next_serial(d.next_serial),
        generation(d.generation) {}
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

TEST(AddEdge, RefusesAnEdgeThatClosesACycleNamingTheShortestPath) {
  struct Case {
    std::vector<std::string> nodes;
    std::vector<EdgeSpec> edges;
    // Tried only after nodes and edges are in place; it is the one call expected to fail.
    EdgeSpec closing;
    const char* want;
  };
  // The path in the text runs from the target of the refused edge to its source: z -> x is refused
  // because x -> y -> z already exists. For x -> x both ends are one node, so the path is the
  // single name x.
  const Case cases[] = {
      {{"x", "y", "z"},
       {{"x", "y"}, {"y", "z"}},
       {"z", "x"},
       "Cycle detected: Edge z -> x would create a cycle: x -> y -> z"},
      {{"x", "y"}, {{"x", "y"}}, {"y", "x"}, "Cycle detected: Edge y -> x would create a cycle: x -> y"},
      {{"x"}, {}, {"x", "x"}, "Cycle detected: Edge x -> x would create a cycle: x"},
      // Two paths of equal length: the newest outgoing edge of s is walked first.
      {{"s", "a", "b", "t"},
       {{"s", "a"}, {"s", "b"}, {"a", "t"}, {"b", "t"}},
       {"t", "s"},
       "Cycle detected: Edge t -> s would create a cycle: s -> b -> t"},
      // Breadth first: the direct (older) edge wins over the longer path walked first.
      {{"a", "b", "c", "d"},
       {{"a", "d"}, {"a", "b"}, {"b", "c"}, {"c", "d"}},
       {"d", "a"},
       "Cycle detected: Edge d -> a would create a cycle: a -> d"},
      {{"a", "b", "c", "d", "e"},
       {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}},
       {"e", "a"},
       "Cycle detected: Edge e -> a would create a cycle: a -> b -> c -> d -> e"},
  };
  for (const auto& c : cases) {
    Dag dag = build_dag(c.nodes, c.edges);
    // Taken after the build, so that only the refused call can make a difference.
    const Snapshot before(dag);
    const auto r = add_edge(dag, c.closing.from, c.closing.to);
    EXPECT_EQ(outcome(r), c.want);
    // Stops here on an unexpected success, since the next line reads error(), which a result
    // holding a value does not have.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<graph_error::CycleDetected>());
    EXPECT_EQ(Snapshot(dag), before) << c.want;
  }
}

TEST(AddEdge, UnknownEndpointsNameTheSourceFirst) {
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  };
  // With both ends unknown, as in p -> q, the text names p; q is reported only when the source
  // exists.
  const Case cases[] = {
      {"p", "q", "Node not found: p"},
      {"p", "a", "Node not found: p"},
      {"a", "q", "Node not found: q"},
      {"A", "a", "Node not found: A"},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    Dag dag = build_dag({"a"}, {});
    const Snapshot before(dag);
    const auto r = add_edge(dag, c.from, c.to);
    EXPECT_EQ(outcome(r), c.want);
    EXPECT_TRUE(!r && r.error().is<graph_error::NodeNotFound>());
    EXPECT_EQ(Snapshot(dag), before);
  }
}

TEST(AddEdge, KeepsParallelEdgesAndEdgeData) {
  Dag dag = build_dag({"a", "b"}, {});
  ASSERT_TRUE(add_edge(dag, "a", "b"));
  ASSERT_TRUE(add_edge(dag, "a", "b", 0.25, "second"));
  ASSERT_EQ(dag.graph.edge_count(), 2u);
  const auto edges = dag.graph.edges();
  // The call without weight and label stores weight 1.0 and no label. A second edge between the
  // same nodes is kept beside the first and does not overwrite its data.
  EXPECT_EQ(edges[0].data, (EdgeData{std::nullopt, 1.0}));
  EXPECT_EQ(edges[1].data, (EdgeData{"second", 0.25}));
  for (const auto& e : edges) {
    EXPECT_EQ(e.source, 0u);
    EXPECT_EQ(e.target, 1u);
  }
  // Two nodes and two edges, each success raising the generation by one: 2 + 2 = 4.
  EXPECT_EQ(dag.generation, 4u);
}

TEST(AddNode, NumbersNodesAndRefusesADuplicateWithoutChange) {
  Dag dag = new_dag();
  // The empty name is a name, and case tells names apart.
  const std::vector<std::string> names = {"", "a", "A"};
  // Nothing is removed here, so the loop counter serves as expected serial and expected index
  // alike.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto r = add_node(dag, names[i]);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->name, names[i]);
    EXPECT_EQ(r->serial, i);
    EXPECT_EQ(node_index_by_name(dag, names[i]).value(), i);
    EXPECT_EQ(dag.serial_by_name.at(names[i]), i);
  }
  EXPECT_EQ(dag.generation, 3u);
  EXPECT_EQ(dag.next_serial, 3u);

  for (const auto& name : names) {
    const Snapshot before(dag);
    const auto r = add_node(dag, name);
    EXPECT_EQ(outcome(r), "Duplicate node: " + name);
    EXPECT_TRUE(!r && r.error().is<graph_error::DuplicateNode>());
    EXPECT_EQ(Snapshot(dag), before);
  }
  // Snapshot does not look into the two lookup maps, so their sizes are checked separately after
  // the three refusals.
  EXPECT_EQ(dag.index_by_name.size(), 3u);
  EXPECT_EQ(dag.serial_by_name.size(), 3u);
  EXPECT_EQ(outcome(node_index_by_name(dag, "b")), "Node not found: b");
}

TEST(GraphError, DisplaysEveryVariant) {
  // The other tests here reach only the cycle, missing node and duplicate variants; the remaining
  // three have their wording checked in this table alone.
  const std::pair<GraphError, const char*> cases[] = {
      {graph_error::CycleDetected{"c"}, "Cycle detected: c"},
      {graph_error::NodeNotFound{"n"}, "Node not found: n"},
      {graph_error::DuplicateNode{"d"}, "Duplicate node: d"},
      {graph_error::EdgeNotFound{"a", "b"}, "Edge not found: a -> b"},
      {graph_error::StaleNodeReference{"r"},
       "Stale node reference: r (the node was removed or replaced after the ref was created)"},
      {graph_error::Other{"o"}, "Graph error: o"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.display(), want);
}

// Takes its lists by value so the strings can be moved out. Weight 2.5 differs from the 1.0 that
// add_edge uses when none is given, so a weight lost on the way would show.
SerializableGraph serializable(std::vector<std::string> nodes, std::vector<EdgeSpec> edges) {
  SerializableGraph g;
  for (auto& n : nodes) g.nodes.push_back({std::move(n), std::nullopt});
  for (auto& e : edges) g.edges.push_back({std::move(e.from), std::move(e.to), 2.5, std::nullopt});
  return g;
}

TEST(GraphFromSerializable, AddsAllNodesBeforeAnyEdgeAndStopsAtTheFirstFailure) {
  struct Case {
    SerializableGraph g;
    const char* want;
  };
  // The third case has two faults, a repeated node and an edge between unknown names. Reporting
  // the duplicate proves that nodes are handled before edges.
  const Case cases[] = {
      {serializable({}, {}), "ok"},
      {serializable({"b", "a"}, {{"a", "b"}}), "ok"},  // the edge's source is listed after its target
      {serializable({"a", "a"}, {{"p", "q"}}), "Duplicate node: a"},
      {serializable({"a"}, {{"p", "q"}}), "Node not found: p"},
      {serializable({"a", "b"}, {{"a", "b"}, {"b", "a"}}), "Cycle detected: Edge b -> a would create a cycle: a -> b"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(graph_from_serializable(c.g)), c.want);

  SerializableGraph g = serializable({"b", "a"}, {{"a", "b"}, {"a", "b"}});
  g.edges[1].label = "l";
  // The payload must neither stop the conversion nor change the graph built from it.
  g.nodes[0].payload = json::Value("ignored");
  const auto dag = graph_from_serializable(g);
  ASSERT_TRUE(dag);
  EXPECT_EQ(dag->graph.node_count(), 2u);
  // Indices follow the listing order, not the names: b is listed first and gets 0.
  EXPECT_EQ(node_index_by_name(*dag, "b").value(), 0u);
  ASSERT_EQ(dag->graph.edge_count(), 2u);
  EXPECT_EQ(dag->graph.edges()[0].data, (EdgeData{std::nullopt, 2.5}));
  EXPECT_EQ(dag->graph.edges()[1].data, (EdgeData{"l", 2.5}));
}

}  // namespace
}  // namespace vindel
