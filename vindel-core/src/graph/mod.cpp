/*
 * Holds the parts of a Dag that other operations share: error texts, name lookup, and the handling
 * of the cached order when a Dag moves or changes. Every access to the cache state here happens
 * under its mutex, which the mutation path takes before invalidating.
 */
#include "graph/mod.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace vindel {

std::string GraphError::display() const {
  // There is no catch-all overload, so a new error alternative does not compile until it gets a
  // text here.
  struct Display {
    std::string operator()(const graph_error::CycleDetected& e) const {
      return fmt::format("Cycle detected: {}", e.message);
    }
    std::string operator()(const graph_error::NodeNotFound& e) const {
      return fmt::format("Node not found: {}", e.name);
    }
    std::string operator()(const graph_error::DuplicateNode& e) const {
      return fmt::format("Duplicate node: {}", e.name);
    }
    std::string operator()(const graph_error::EdgeNotFound& e) const {
      return fmt::format("Edge not found: {} -> {}", e.from, e.to);
    }
    std::string operator()(const graph_error::StaleNodeReference& e) const {
      return fmt::format("Stale node reference: {} (the node was removed or replaced after the ref was created)",
                         e.message);
    }
    std::string operator()(const graph_error::Other& e) const { return fmt::format("Graph error: {}", e.message); }
  };
  return std::visit(Display{}, value);
}

DerivedCache::DerivedCache(DerivedCache&& other) noexcept {
  std::unique_lock lock(other.mutex);
  // A mutex cannot be moved, so only the state travels. exchange is needed because a moved-from
  // optional would still hold a value, an empty order.
  state = std::exchange(other.state, {});
}

DerivedCache& DerivedCache::operator=(DerivedCache&& other) noexcept {
  // Self-assignment must be skipped, or the same mutex would be locked twice. scoped_lock takes
  // the two without deadlock when caches are assigned in opposite directions.
  if (this != &other) {
    std::scoped_lock lock(mutex, other.mutex);
    state = std::exchange(other.state, {});
  }
  return *this;
}

Dag new_dag() {
  return Dag{};
}

GraphResult<NodeIndex> node_index_by_name(const Dag& dag, std::string_view name) {
  const auto it = dag.index_by_name.find(name);
  if (it == dag.index_by_name.end()) return std::unexpected(graph_error::NodeNotFound{std::string(name)});
  return it->second;
}

std::vector<std::string> node_names_of(const Dag& dag, std::span<const NodeIndex> indices) {
  std::vector<std::string> names;
  names.reserve(indices.size());
  for (const auto n : indices) names.push_back(dag.graph.name(n));
  return names;
}

void mark_graph_mutated(Dag& dag) {
  // Incremented outside the lock, which relies on the caller's exclusive access to the Dag.
  ++dag.generation;
  std::unique_lock lock(dag.derived_cache.mutex);
  invalidate_derived_cache(dag.derived_cache.state);
}

void invalidate_derived_cache(DerivedCacheState& state) {
  // Only the order is cleared; cached_generation keeps its old value and means nothing without an
  // order.
  state.cached_order.reset();
}

}  // namespace vindel
