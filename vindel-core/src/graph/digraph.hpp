#pragma once
// DiGraph: the directed graph container under a Dag. Node data is the node's name, edge data an
// EdgeData.
//
// Guarantees:
//   - nodes and edges get consecutive 32-bit indices from 0 in the order they are added; nothing
//     is ever removed, so an index is exactly the insertion position;
//   - nodes() and edges() list the slots in index order;
//   - for_each_outgoing walks a node's outgoing edges most recently added first;
//   - the container checks nothing: self-loops, parallel edges and cycles are all stored as given.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vindel {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
// The all-ones index means "no node" or "no edge", so at most this many of each can be added.
inline constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

struct EdgeData {
  std::optional<std::string> label;
  double weight = 1.0;

  friend bool operator==(const EdgeData&, const EdgeData&) = default;
};

class DiGraph {
 public:
  struct Edge {
    NodeIndex source = kNoIndex;
    NodeIndex target = kNoIndex;
    EdgeData data;
    EdgeIndex next_out = kNoIndex;  // the source's previous outgoing edge
  };

  // Precondition: node_count() < kNoIndex.
  NodeIndex add_node(std::string name);
  // Precondition: both nodes exist and edge_count() < kNoIndex.
  EdgeIndex add_edge(NodeIndex source, NodeIndex target, EdgeData data);

  std::size_t node_count() const { return names_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  std::span<const std::string> nodes() const { return names_; }
  std::span<const Edge> edges() const { return edges_; }
  const std::string& name(NodeIndex n) const { return names_[n]; }

  // f(edge index, target) for each outgoing edge of `n`, newest first.
  template <class F>
  void for_each_outgoing(NodeIndex n, F&& f) const {
    for (EdgeIndex e = first_out_[n]; e != kNoIndex; e = edges_[e].next_out) f(e, edges_[e].target);
  }

 private:
  std::vector<std::string> names_;
  std::vector<EdgeIndex> first_out_;  // per node: its newest outgoing edge
  std::vector<Edge> edges_;
};

}  // namespace vindel
