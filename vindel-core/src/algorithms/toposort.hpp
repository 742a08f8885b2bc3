#pragma once
// Kahn's topological order over the graph container, made deterministic by node names.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "graph/digraph.hpp"

namespace vindel {

inline constexpr std::string_view kGraphContainsCycle = "Graph contains a cycle";

// True when the name of `a` sorts before the name of `b`: byte by byte as unsigned values, a
// proper prefix first ("B" < "a" < "ab" < "b"; non-ASCII by its UTF-8 bytes).
bool sort_by_node_name(const DiGraph& graph, NodeIndex a, NodeIndex b);

// Every node once, each after all its predecessors, or kGraphContainsCycle. The ready queue is
// first in, first out; the nodes that become ready at the same step (the sources at the start,
// then the successors freed by one node) join it in name order. So the result depends only on
// the names and the edges, never on the order they were added in.
std::expected<std::vector<NodeIndex>, std::string> kahn_topological_sort(const DiGraph& graph);

}  // namespace vindel
