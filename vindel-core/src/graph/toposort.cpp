/*
 * Serves the topological order of a graph, sorting only when the cached list was stored for
 * another generation. A changed generation is what retires an old list.
 */
#include "graph/toposort.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "algorithms/toposort.hpp"

namespace vindel {

GraphResult<std::vector<OrderedNode>> topological_order(const Dag& dag) {
  {
    std::shared_lock lock(dag.derived_cache.mutex);
    const DerivedCacheState& cache = dag.derived_cache.state;
    if (cache.cached_order && cache.cached_generation == dag.generation) return *cache.cached_order;
  }
  // The shared lock ended with the block above; held until the unique_lock below, it would make
  // this thread wait on itself.
  auto indices = kahn_topological_sort(dag.graph);
  if (!indices) return std::unexpected(graph_error::CycleDetected{std::move(indices).error()});
  std::vector<OrderedNode> order;
  order.reserve(indices->size());
  for (const NodeIndex n : *indices) order.push_back(OrderedNode{dag.graph.name(n), n});
  {
    // Two readers that both missed store equal lists; the later one wins.
    std::unique_lock lock(dag.derived_cache.mutex);
    DerivedCacheState& cache = dag.derived_cache.state;
    cache.cached_generation = dag.generation;
    cache.cached_order = order;
  }
  return order;
}

}  // namespace vindel
