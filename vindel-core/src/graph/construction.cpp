/*
 * Grows a Dag one node or edge at a time, refusing whatever would break its invariants. Each
 * addition runs its checks before the first write, then changes the container and reports the
 * mutation, which also drops the cached order. Edges are tested by a breadth-first search over the
 * graph as it stands, and loading a whole graph just repeats these two operations.
 */
#include "graph/construction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

namespace vindel {

GraphResult<NodeRef> add_node(Dag& dag, std::string name) {
  if (dag.index_by_name.contains(name)) return std::unexpected(graph_error::DuplicateNode{std::move(name)});
  // kNoIndex marks the end of an edge list and a missing node, so it must never be handed out as a
  // real index.
  if (dag.graph.node_count() >= kNoIndex) return std::unexpected(graph_error::Other{"no node index left"});
  const NodeIndex index = dag.graph.add_node(name);
  const std::uint64_t serial = dag.next_serial++;
  // The name is copied into the graph and both maps and moved only in the return, since every
  // earlier step still reads it.
  dag.index_by_name.emplace(name, index);
  dag.serial_by_name.emplace(name, serial);
  mark_graph_mutated(dag);
  return NodeRef{std::move(name), serial};
}

GraphResult<void> add_edge(Dag& dag, std::string_view from, std::string_view to, std::optional<double> weight,
                           std::optional<std::string> label) {
  const auto source = node_index_by_name(dag, from);
  if (!source) return std::unexpected(source.error());
  const auto target = node_index_by_name(dag, to);
  if (!target) return std::unexpected(target.error());
  // The new edge closes a cycle exactly when its target already reaches its source.
  if (const auto path = find_cycle_path(dag.graph, *target, *source)) {
    // With A -> B and B -> C present, adding C -> A searches from A to C and reports "A -> B ->
    // C".
    return std::unexpected(graph_error::CycleDetected{
        fmt::format("Edge {} -> {} would create a cycle: {}", from, to, fmt::join(node_names_of(dag, *path), " -> "))});
  }
  if (dag.graph.edge_count() >= kNoIndex) return std::unexpected(graph_error::Other{"no edge index left"});
  dag.graph.add_edge(*source, *target, EdgeData{std::move(label), weight.value_or(1.0)});
  mark_graph_mutated(dag);
  return {};
}

std::optional<std::vector<NodeIndex>> find_cycle_path(const DiGraph& graph, NodeIndex start, NodeIndex goal) {
  if (start == goal) return std::vector<NodeIndex>{goal};
  std::deque<NodeIndex> queue{start};
  // A node is visited when it is start or has a parent: the node it was first reached from.
  std::unordered_map<NodeIndex, NodeIndex> parent;
  std::optional<std::vector<NodeIndex>> found;
  while (!queue.empty() && !found) {
    const NodeIndex n = queue.front();
    queue.pop_front();
    graph.for_each_outgoing(n, [&](EdgeIndex, NodeIndex t) {
      // for_each_outgoing cannot be stopped early, so the remaining calls do nothing once a path
      // is found.
      if (found) return;
      if (t == goal) {
        // Built backwards from the goal through the parents, then reversed: for A -> B -> C it
        // grows as {C, B}, {C, B, A}.
        std::vector<NodeIndex> path{goal, n};
        for (auto it = parent.find(path.back()); path.back() != start && it != parent.end();
             it = parent.find(path.back())) {
          path.push_back(it->second);
        }
        if (path.back() != start) path.push_back(start);
        std::reverse(path.begin(), path.end());
        found = std::move(path);
        return;
      }
      // emplace keeps the first parent and fails for a node already reached, so each node is
      // queued once and the path stays shortest.
      if (t != start && parent.emplace(t, n).second) queue.push_back(t);
    });
  }
  return found;
}

GraphResult<Dag> graph_from_serializable(const SerializableGraph& g) {
  Dag dag = new_dag();
  for (const auto& node : g.nodes) {
    // On failure the partly built Dag is local and is discarded with the return.
    if (auto added = add_node(dag, node.name); !added) return std::unexpected(std::move(added).error());
  }
  for (const auto& edge : g.edges) {
    if (auto added = add_edge(dag, edge.from, edge.to, edge.weight, edge.label); !added) {
      return std::unexpected(std::move(added).error());
    }
  }
  return dag;
}

}  // namespace vindel
