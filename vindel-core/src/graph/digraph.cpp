/*
 * Appends nodes and edges, keeping each node's outgoing edges as a linked list of indices inside
 * the edge vector.
 */
#include "graph/digraph.hpp"

#include <utility>

namespace vindel {

NodeIndex DiGraph::add_node(std::string name) {
  const auto n = static_cast<NodeIndex>(names_.size());
  names_.push_back(std::move(name));
  first_out_.push_back(kNoIndex);
  return n;
}

EdgeIndex DiGraph::add_edge(NodeIndex source, NodeIndex target, EdgeData data) {
  const auto e = static_cast<EdgeIndex>(edges_.size());
  // The old head must be saved in the new edge before first_out_ is overwritten.
  edges_.push_back(Edge{source, target, std::move(data), first_out_[source]});
  first_out_[source] = e;
  return e;
}

}  // namespace vindel
