#pragma once
// Test graphs built through the checked operations: nodes in the order given, then the edges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/construction.hpp"

namespace vindel::testing {

struct EdgeSpec {
  std::string from;
  std::string to;
};

inline Dag build_dag(const std::vector<std::string>& nodes, const std::vector<EdgeSpec>& edges) {
  Dag dag = new_dag();
  for (const auto& n : nodes) {
    if (auto r = add_node(dag, n); !r) ADD_FAILURE() << r.error().display();
  }
  for (const auto& e : edges) {
    if (auto r = add_edge(dag, e.from, e.to); !r) ADD_FAILURE() << r.error().display();
  }
  return dag;
}

// The display text of a failed result, or "ok".
template <class T>
std::string outcome(const GraphResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

}  // namespace vindel::testing
