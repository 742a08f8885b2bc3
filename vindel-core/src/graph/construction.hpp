#pragma once
// Building a Dag: adding nodes and edges with the cycle check, and a whole graph from its JSON
// form. A failed operation changes nothing, generation and next_serial included.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/mod.hpp"
#include "graph/serialization.hpp"

namespace vindel {

// Adds a node named `name`; DuplicateNode when the name is taken. Serials count added nodes from 0.
GraphResult<NodeRef> add_node(Dag& dag, std::string name);

// Adds an edge from `from` to `to` (weight 1.0 when none is given). NodeNotFound names the source
// when it is unknown, else the target; an edge that would close a cycle (a self-loop too) fails
// with CycleDetected "Edge {from} -> {to} would create a cycle: {path}", the path being the names
// of find_cycle_path joined by " -> ". Parallel edges are kept as separate edges.
GraphResult<void> add_edge(Dag& dag, std::string_view from, std::string_view to,
                           std::optional<double> weight = std::nullopt,
                           std::optional<std::string> label = std::nullopt);

// A shortest path from `start` to `goal` along outgoing edges, from start to goal; just {goal}
// when they are the same node; nullopt when goal cannot be reached. Breadth-first, walking each
// node's outgoing edges newest first, which decides among equally short paths.
std::optional<std::vector<NodeIndex>> find_cycle_path(const DiGraph& graph, NodeIndex start, NodeIndex goal);

// Every node of `g` in list order (payloads unused), then every edge in list order, so an edge may
// name a node listed after it. The first failure is returned.
GraphResult<Dag> graph_from_serializable(const SerializableGraph& g);

}  // namespace vindel
