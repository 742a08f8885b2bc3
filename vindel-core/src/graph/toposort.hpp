#pragma once
// The Dag's topological order, computed once per generation and then served from its cache.
#include <vector>

#include "graph/mod.hpp"

namespace vindel {

// Every node as (name, index), each after its predecessors, in the order of
// kahn_topological_sort (algorithms/toposort.hpp). CycleDetected "Graph contains a cycle" only
// for a graph whose edges bypassed add_edge; the cache is then left as it was.
// Needs only shared access: readers check and copy the cache under its read lock, compute
// without any lock on a miss and store under the write lock.
GraphResult<std::vector<OrderedNode>> topological_order(const Dag& dag);

}  // namespace vindel
