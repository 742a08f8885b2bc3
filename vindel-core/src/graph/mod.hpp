#pragma once
// Dag: a directed graph of uniquely named nodes that stays acyclic, its error type and its cache
// of derived results (the topological order, graph/toposort.hpp).
//
// The operations that change a Dag are in graph/construction.hpp. Invariants they keep:
//   - names are unique as exact byte strings (case-sensitive; the empty name is a name);
//   - index_by_name and serial_by_name hold exactly the names of the nodes in `graph`;
//   - the graph has no directed cycle, self-loops included; parallel edges are allowed;
//   - generation counts successful mutations; a failed one changes nothing.
//
// Threads: mutations need exclusive access, which the Dag's owner provides. Reading operations
// may run on several threads at once; the lock in derived_cache guards the cache alone.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "graph/digraph.hpp"

namespace vindel {

namespace graph_error {
struct CycleDetected {
  std::string message;
};
struct NodeNotFound {
  std::string name;
};
struct DuplicateNode {
  std::string name;
};
struct EdgeNotFound {
  std::string from;
  std::string to;
};
struct StaleNodeReference {
  std::string message;
};
struct Other {
  std::string message;
};
}  // namespace graph_error

// The variants in their fixed order.
using GraphErrorVariant =
    std::variant<graph_error::CycleDetected, graph_error::NodeNotFound, graph_error::DuplicateNode,
                 graph_error::EdgeNotFound, graph_error::StaleNodeReference, graph_error::Other>;

struct GraphError {
  GraphErrorVariant value;

  template <class V>
  requires std::is_constructible_v<GraphErrorVariant, V> GraphError(V v) : value(std::move(v)) {}  // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  // "Cycle detected: {}", "Node not found: {}", "Duplicate node: {}", "Edge not found: {} -> {}",
  // "Stale node reference: {} (the node was removed or replaced after the ref was created)",
  // "Graph error: {}".
  std::string display() const;
};

template <class T>
using GraphResult = std::expected<T, GraphError>;

// What add_node hands back: the node's name and the serial number it was given. Nothing in this
// library checks a reference; the serial exists so that a stale one could be told apart.
struct NodeRef {
  std::string name;
  std::uint64_t serial = 0;
};

// One step of a topological order.
struct OrderedNode {
  std::string name;
  NodeIndex index = kNoIndex;

  friend bool operator==(const OrderedNode&, const OrderedNode&) = default;
};

struct DerivedCacheState {
  std::optional<std::vector<OrderedNode>> cached_order;
  std::uint64_t cached_generation = 0;
};

// The cache and its reader-writer lock. Moving takes the source's lock; the moved-from cache is
// empty.
struct DerivedCache {
  std::shared_mutex mutex;
  DerivedCacheState state;  // guarded by mutex

  DerivedCache() = default;
  DerivedCache(DerivedCache&& other) noexcept;
  DerivedCache& operator=(DerivedCache&& other) noexcept;
};

// Hash and equality that let the name maps be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct Dag {
  DiGraph graph;
  NameMap<NodeIndex> index_by_name;
  NameMap<std::uint64_t> serial_by_name;
  std::uint64_t next_serial = 0;
  std::uint64_t generation = 0;
  // Mutable: reading operations fill it under its write lock.
  mutable DerivedCache derived_cache;
};

Dag new_dag();

// NodeNotFound carrying the name when there is no such node.
GraphResult<NodeIndex> node_index_by_name(const Dag& dag, std::string_view name);

// The names of `indices`, in the same order. Precondition: every index is a node of the Dag.
std::vector<std::string> node_names_of(const Dag& dag, std::span<const NodeIndex> indices);

// After a successful change: bumps generation and drops every cached result.
void mark_graph_mutated(Dag& dag);

// Drops every cached result; the caller holds the cache's write lock.
void invalidate_derived_cache(DerivedCacheState& state);

}  // namespace vindel
