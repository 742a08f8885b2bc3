/*
 * Checks the order that topological_order returns, how it follows changes to the graph, and that
 * concurrent callers agree on it. Expected lists are compared by name through names_of, while
 * separate loops confirm that every index still belongs to its name. The cache is exercised only
 * from outside: by asking again with and without a mutation in between, and by letting threads
 * start on a graph that nobody has asked yet.
 */
#include "graph/toposort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/toposort.hpp"
#include "dag_builder.hpp"

namespace vindel {
namespace {

using testing::build_dag;
using testing::EdgeSpec;
using testing::outcome;

std::vector<std::string> names_of(const std::vector<OrderedNode>& order) {
  std::vector<std::string> names;
  for (const auto& n : order) names.push_back(n.name);
  return names;
}

TEST(TopologicalOrder, TakesReadinessFirstThenUnsignedByteOrder) {
  struct Case {
    std::vector<std::string> nodes;
    std::vector<EdgeSpec> edges;
    std::vector<std::string> want;
  };
  // In the second case a and b are ready at the start; taking a frees d, then taking b frees c,
  // which gives a, b, d, c although c sorts before d. B comes before a because its byte value is
  // lower. The last two cases hold the same graph inserted in opposite orders and want one result.
  const Case cases[] = {
      {{}, {}, {}},
      // d becomes ready (after a) before c (after b).
      {{"a", "b", "c", "d"}, {{"a", "d"}, {"b", "c"}}, {"a", "b", "d", "c"}},
      {{"b", "ab", "a"}, {}, {"a", "ab", "b"}},
      {{"a", "B"}, {}, {"B", "a"}},
      {{"\xc3\xa9", "z"}, {}, {"z", "\xc3\xa9"}},  // é's first byte is above every ASCII byte
      {{"a", "b"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
      {{"s", "x", "y", "t"}, {{"s", "x"}, {"s", "y"}, {"x", "t"}, {"y", "t"}}, {"s", "x", "y", "t"}},
      {{"t", "y", "x", "s"}, {{"y", "t"}, {"x", "t"}, {"s", "y"}, {"s", "x"}}, {"s", "x", "y", "t"}},
  };
  for (const auto& c : cases) {
    const Dag dag = build_dag(c.nodes, c.edges);
    const auto order = topological_order(dag);
    ASSERT_TRUE(order) << order.error().display();
    EXPECT_EQ(names_of(*order), c.want);
    for (const auto& n : *order) EXPECT_EQ(dag.graph.name(n.index), n.name);
  }
}

TEST(TopologicalOrder, DependsOnlyOnNamesAndEdges) {
  std::vector<std::string> nodes = {"fetch", "parse", "Load", "index", "report", "notify", "a", "ab"};
  std::vector<EdgeSpec> edges = {{"fetch", "parse"},  {"parse", "Load"},    {"parse", "index"}, {"Load", "report"},
                                 {"index", "report"}, {"report", "notify"}, {"a", "ab"},        {"fetch", "index"}};
  const auto want = names_of(topological_order(build_dag(nodes, edges)).value());
  // A fixed seed keeps the shuffles the same from run to run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Any shuffle builds, since build_dag adds all nodes before the first edge and edge order
    // cannot create a cycle.
    std::shuffle(nodes.begin(), nodes.end(), rng);
    std::shuffle(edges.begin(), edges.end(), rng);
    const Dag dag = build_dag(nodes, edges);
    const auto order = topological_order(dag);
    ASSERT_TRUE(order);
    EXPECT_EQ(names_of(*order), want);
    // The indices are this graph's own insertion positions.
    for (const auto& n : *order) EXPECT_EQ(nodes[n.index], n.name);
  }
}

TEST(TopologicalOrder, RecomputesAfterEveryMutation) {
  Dag dag = build_dag({"b", "a"}, {});
  const auto first = topological_order(dag);
  ASSERT_TRUE(first);
  EXPECT_EQ(names_of(*first), (std::vector<std::string>{"a", "b"}));
  // Nothing changed since the first call, so the repeated answer must equal it, indices included.
  EXPECT_EQ(topological_order(dag).value(), *first);

  ASSERT_TRUE(add_node(dag, "0"));
  EXPECT_EQ(names_of(topological_order(dag).value()), (std::vector<std::string>{"0", "a", "b"}));
  // The new edge moves 0 from first place to behind b; a list kept from the previous generation
  // would still begin with 0.
  ASSERT_TRUE(add_edge(dag, "b", "0"));
  EXPECT_EQ(names_of(topological_order(dag).value()), (std::vector<std::string>{"a", "b", "0"}));
}

TEST(TopologicalOrder, FailsOnAContainerHoldingACycle) {
  // Edges added to the container directly bypass the cycle check.
  Dag dag = build_dag({"free", "a", "b"}, {});
  // Indices follow insertion, so 1 and 2 are a and b. The node free has no edges and can be
  // ordered, yet the result must be an error and not a partial list.
  dag.graph.add_edge(1, 2, EdgeData{});
  dag.graph.add_edge(2, 1, EdgeData{});
  EXPECT_EQ(outcome(topological_order(dag)), "Cycle detected: Graph contains a cycle");

  DiGraph loop;
  loop.add_node("x");
  loop.add_edge(0, 0, EdgeData{});
  // Called directly, the sort returns the bare text; the prefix "Cycle detected: " expected above
  // comes from the error type that topological_order wraps around it.
  EXPECT_EQ(kahn_topological_sort(loop), std::unexpected(std::string("Graph contains a cycle")));
}

TEST(TopologicalOrder, ThreadsAskingOneGraphGetTheSameList) {
  std::vector<std::string> nodes;
  std::vector<EdgeSpec> edges;
  for (int i = 0; i < 200; ++i) {
    nodes.push_back("n" + std::to_string(i));
    // Node i hangs below node i / 2, so n2 and n3 both follow n1, and the 200 nodes form one tree
    // rooted at n0.
    if (i > 0) edges.push_back({"n" + std::to_string(i / 2), nodes.back()});
  }
  const Dag dag = build_dag(nodes, edges);
  constexpr int kThreads = 8;
  // Every answer of every thread, so that one differing call cannot hide behind a later one.
  std::vector<std::vector<std::vector<OrderedNode>>> got(kThreads);
  std::latch start(kThreads);
  {
    // The jthreads join when this block ends, so all answers are complete before they are read
    // below. The latch and the result lists are declared outside and outlive the threads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();  // all meet the empty cache together
        for (int i = 0; i < 20; ++i) {
          auto order = topological_order(dag);
          // Each thread appends only to its own slot, so no lock is needed. A failure is stored as
          // an empty list, which cannot equal the 200 entries wanted.
          got[t].push_back(order ? std::move(*order) : std::vector<OrderedNode>{});
        }
      });
    }
  }
  const auto want = topological_order(dag).value();
  ASSERT_EQ(want.size(), nodes.size());
  for (const auto& answers : got) {
    ASSERT_EQ(answers.size(), 20u);
    for (const auto& a : answers) EXPECT_EQ(a, want);
  }
}

}  // namespace
}  // namespace vindel
