/*
 * Pins the JSON text of a graph in both directions: the exact bytes written, and the values or
 * error texts that reading gives back. Graphs go from a Dag through write_workflow_dag_json, or
 * from a SerializableGraph through serializable_graph_json, and return through
 * read_workflow_dag_json. The round trip test closes the circle by rebuilding a Dag from what was
 * read and writing it again. Since whole strings are compared, a change in indentation, member
 * order, number format or error position fails here.
 */
#include "graph/serialization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dag_builder.hpp"

namespace vindel {
namespace {

using testing::build_dag;

// A failed write is recorded and yields an empty string, so the calling test goes on and its
// comparison fails as well.
std::string written(const Dag& dag) {
  auto bytes = write_workflow_dag_json(dag);
  EXPECT_TRUE(bytes) << bytes.error().display();
  return bytes ? *bytes : std::string();
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns one.
json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(WriteWorkflowDagJson, WritesThePrettyLayoutByteForByte) {
  EXPECT_EQ(written(build_dag({"a", "b"}, {{"a", "b"}})), R"({
  "nodes": [
    {
      "name": "a"
    },
    {
      "name": "b"
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "b",
      "weight": 1.0
    }
  ]
})");
  // Empty lists stay on one line as [], and no newline follows the last brace.
  EXPECT_EQ(written(new_dag()), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
}

TEST(WriteWorkflowDagJson, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string name;
    const char* want;
  };
  // The NUL name needs its explicit length of 1, as a plain literal would end at the NUL and give
  // an empty name. The slash and the bytes of non-ASCII characters must pass through unescaped.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x1f", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
  };
  for (const auto& c : cases) {
    const Dag dag = build_dag({c.name}, {});
    EXPECT_EQ(written(dag),
              std::string("{\n  \"nodes\": [\n    {\n      \"name\": ") + c.want + "\n    }\n  ],\n  \"edges\": []\n}");
    // And the reader gives the name back.
    const auto back = read_workflow_dag_json(written(dag));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->nodes.at(0).name, c.name);
  }
}

TEST(WriteWorkflowDagJson, WritesWeightsInTheFloatTextAndLabelsOnlyWhenPresent) {
  struct Case {
    double weight;
    std::optional<std::string> label;
    const char* want_lines;
  };
  // NaN and infinity have no JSON number and are written as null, which the reader refuses as a
  // weight. An empty label is still a label and gets its line; only nullopt leaves the member out,
  // and with it the comma after the weight.
  const Case cases[] = {
      {1.0, std::nullopt, "      \"weight\": 1.0\n"},
      {0.5, std::nullopt, "      \"weight\": 0.5\n"},
      {1e300, std::nullopt, "      \"weight\": 1.0e+300\n"},
      {std::nan(""), std::nullopt, "      \"weight\": null\n"},
      {-std::numeric_limits<double>::infinity(), std::nullopt, "      \"weight\": null\n"},
      {2.0, "on \"ok\"", "      \"weight\": 2.0,\n      \"label\": \"on \\\"ok\\\"\"\n"},
      {2.0, "", "      \"weight\": 2.0,\n      \"label\": \"\"\n"},
  };
  for (const auto& c : cases) {
    Dag dag = build_dag({"a", "b"}, {});
    // Adds the edge by hand because EdgeSpec carries neither weight nor label.
    ASSERT_TRUE(add_edge(dag, "a", "b", c.weight, c.label));
    EXPECT_EQ(written(dag),
              std::string("{\n  \"nodes\": [\n    {\n      \"name\": \"a\"\n    },\n    {\n      \"name\": "
                          "\"b\"\n    }\n  ],\n  \"edges\": [\n    {\n      \"from\": \"a\",\n      "
                          "\"to\": \"b\",\n") +
                  c.want_lines + "    }\n  ]\n}");
  }
}

TEST(SerializableGraphJson, WritesAPayloadNestedAtItsDepth) {
  SerializableGraph g;
  // The members are given as k, e, f and expected as e, f, k, so the output follows the key order
  // and not the input. Empty containers inside the payload stay closed on one line, as at the top
  // level.
  g.nodes.push_back({"a", parsed(R"({"k":[1,{"z":null},[]],"e":{},"f":-2.5})")});
  g.nodes.push_back({"b", std::nullopt});
  EXPECT_EQ(serializable_graph_json(g), R"({
  "nodes": [
    {
      "name": "a",
      "payload": {
        "e": {},
        "f": -2.5,
        "k": [
          1,
          {
            "z": null
          },
          []
        ]
      }
    },
    {
      "name": "b"
    }
  ],
  "edges": []
})");
  // Reading the text back must give an equal value, including the absent payload of b.
  EXPECT_EQ(read_workflow_dag_json(serializable_graph_json(g)).value(), g);
}

// Names and labels that exercise the escapes, parallel edges, weights of every written form.
Dag varied_dag() {
  // The nodes include an empty name and names with a quote, a tab and non-ASCII bytes, each used
  // as an edge end except the unescaped ones' plain neighbours.
  Dag dag = build_dag({"fetch", "parse \"raw\"", "caf\xc3\xa9", "tab\there", ""}, {});
  for (const auto& [from, to, weight, label] :
       std::vector<std::tuple<std::string, std::string, std::optional<double>, std::optional<std::string>>>{
           {"fetch", "parse \"raw\"", std::nullopt, std::nullopt},
           {"fetch", "caf\xc3\xa9", 0.5, "cache\\hit"},
           {"parse \"raw\"", "tab\there", 1e300, std::nullopt},
           {"parse \"raw\"", "tab\there", 3.0, "again"},
           {"caf\xc3\xa9", "", 1e-7, "\n"},
       }) {
    EXPECT_TRUE(add_edge(dag, from, to, weight, label));
  }
  return dag;
}

TEST(WriteWorkflowDagJson, IsDeterministicAndSurvivesARoundTrip) {
  // The two texts come from separately built graphs, so equality cannot stem from one object being
  // written twice.
  const std::string first = written(varied_dag());
  EXPECT_EQ(written(varied_dag()), first);

  const auto read = read_workflow_dag_json(first);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, dag_to_serializable(varied_dag()));
  const auto rebuilt = graph_from_serializable(*read);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  // Equal bytes after the rebuild mean that the order of nodes and parallel edges survived too,
  // not just their contents.
  EXPECT_EQ(written(*rebuilt), first);
}

TEST(ReadWorkflowDagJson, AcceptsBothRecordFormsInAnyMemberOrder) {
  struct Case {
    const char* text;
    SerializableGraph want;
  };
  // Records may be objects or arrays; in an array the position decides the field, such as from,
  // to, weight, label. In objects unknown members are skipped, a null payload or label counts as
  // absent, and the integer 2 is read as 2.0. The last case holds a -> b and b -> a: reading
  // accepts it, because cycles are refused only when graph_from_serializable adds the edges.
  const Case cases[] = {
      {R"({"edges":[{"to":"b","label":null,"x":[1],"weight":2,"from":"a"}],)"
       R"("nodes":[{"payload":null,"name":"a"},{"name":"b","payload":{"k":[1]},"extra":0}],"other":{"deep":[null]}})",
       {{{"a", std::nullopt}, {"b", parsed(R"({"k":[1]})")}}, {{"a", "b", 2.0, std::nullopt}}}},
      {"[[],[]]", {}},
      {" \t\r\n{\"nodes\": [], \"edges\": []}\n ", {}},
      {R"([[["a",null],["b",[true]]],[["a","b",0.5,"l"],["b","a",-1,null]]])",
       {{{"a", std::nullopt}, {"b", parsed("[true]")}}, {{"a", "b", 0.5, "l"}, {"b", "a", -1.0, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    const auto g = read_workflow_dag_json(c.text);
    ASSERT_TRUE(g) << c.text << ": " << g.error().display();
    EXPECT_EQ(*g, c.want) << c.text;
  }
}

TEST(ReadWorkflowDagJson, RefusesWrongFormsWithTheReaderTextAndPosition) {
  const std::string payload_prefix = R"({"nodes":[{"name":"a","payload":)";
  // The document's own levels are 1 to 3, so the payload's 125th bracket opens level 128.
  const std::string too_deep = payload_prefix + std::string(129, '[') + std::string(129, ']') + "}],\"edges\":[]}";
  // The prefix is 32 characters long, so the refused bracket stands in column 32 + 125 = 157.
  const std::string too_deep_want =
      "recursion limit exceeded at line 1 column " + std::to_string(payload_prefix.size() + 125);
  struct Case {
    std::string text;
    std::string want;
  };
  // A missing field or a short array is reported at the closing bracket: {"nodes":[]} has 12
  // characters, hence column 12. A surplus element is noticed at the comma before it, column 7 in
  // [[],[],[]]. Columns start again on each line, and empty input gives column 0.
  const Case cases[] = {
      {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `weight` at line 1 column 42"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":null}]})",
       "invalid type: null, expected f64 at line 1 column 55"},
      {"{\n  \"nodes\": [],\n  \"edges\": [{\"from\": \"a\", \"to\": \"b\", \"weight\": null}]\n}",
       "invalid type: null, expected f64 at line 3 column 51"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":"1"}]})",
       "invalid type: string \"1\", expected f64 at line 1 column 54"},
      {R"({"nodes":[]})", "missing field `edges` at line 1 column 12"},
      {R"({"nodes":[{}],"edges":[]})", "missing field `name` at line 1 column 12"},
      {R"({"nodes":[],"nodes":[],"edges":[]})", "duplicate field `nodes` at line 1 column 20"},
      {"[[]]", "invalid length 1, expected struct SerializableGraph with 2 elements at line 1 column 4"},
      {R"({"nodes":[["a"]],"edges":[]})",
       "invalid length 1, expected struct SerializableNode with 2 elements at line 1 column 15"},
      {R"({"nodes":[],"edges":[["a","b",1]]})",
       "invalid length 3, expected struct SerializableEdge with 4 elements at line 1 column 32"},
      {R"("x")", "invalid type: string \"x\", expected struct SerializableGraph at line 1 column 3"},
      {R"({"nodes":[1],"edges":[]})",
       "invalid type: integer `1`, expected struct SerializableNode at line 1 column 11"},
      {R"({"nodes":{},"edges":[]})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"nodes":[],"edges":[]} x)", "trailing characters at line 1 column 25"},
      {"[[],[],[]]", "trailing characters at line 1 column 7"},
      {R"({"nodes":)", "EOF while parsing a value at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {too_deep, too_deep_want},
  };
  for (const auto& c : cases) {
    const auto g = read_workflow_dag_json(c.text);
    // Ends the test on an unexpected success, before error() is read from a result that has none.
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().display(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vindel
