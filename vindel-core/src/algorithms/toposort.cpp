/*
 * Orders a graph by repeatedly taking a node with no unprocessed incoming edge. Incoming edges are
 * counted per node, nodes with a count of zero are queued by name, and each node taken from the
 * queue lowers its targets' counts until they too can join. The graph is only read; all working
 * state is local.
 */
#include "algorithms/toposort.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>

namespace vindel {

namespace {

// One entry per edge, so a parallel edge lists its target twice.
std::vector<NodeIndex> successors_of(const DiGraph& graph, NodeIndex n) {
  std::vector<NodeIndex> out;
  graph.for_each_outgoing(n, [&](EdgeIndex, NodeIndex t) { out.push_back(t); });
  return out;
}

}  // namespace

bool sort_by_node_name(const DiGraph& graph, NodeIndex a, NodeIndex b) {
  const std::string& x = graph.name(a);
  const std::string& y = graph.name(b);
  // Plain char may be signed, which would put UTF-8 bytes from 0x80 up before ASCII.
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
    return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
  });
}

std::expected<std::vector<NodeIndex>, std::string> kahn_topological_sort(const DiGraph& graph) {
  const std::size_t count = graph.node_count();
  std::vector<std::uint32_t> in_degree(count, 0);
  for (const auto& e : graph.edges()) ++in_degree[e.target];
  const auto by_name = [&](NodeIndex a, NodeIndex b) { return sort_by_node_name(graph, a, b); };

  std::vector<NodeIndex> sources;
  for (NodeIndex n = 0; n < count; ++n) {
    if (in_degree[n] == 0) sources.push_back(n);
  }
  std::sort(sources.begin(), sources.end(), by_name);
  std::deque<NodeIndex> ready(sources.begin(), sources.end());

  std::vector<NodeIndex> order;
  order.reserve(count);
  while (!ready.empty()) {
    const NodeIndex w = ready.front();
    ready.pop_front();
    order.push_back(w);
    auto successors = successors_of(graph, w);
    std::sort(successors.begin(), successors.end(), by_name);
    // Two parallel edges A -> B give B a count of 2 and two entries here, so the count reaches
    // zero once, at the second.
    for (const NodeIndex t : successors) {
      if (--in_degree[t] == 0) ready.push_back(t);
    }
  }
  // Nodes on a cycle, or behind one, never reach zero. With A -> B, B -> C, C -> B only A is
  // ordered: 1 < 3.
  if (order.size() < count) return std::unexpected(std::string(kGraphContainsCycle));
  return order;
}

}  // namespace vindel
