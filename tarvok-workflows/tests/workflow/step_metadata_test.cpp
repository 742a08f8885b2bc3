// The step metadata's JSON form: what the writers produce, what the reader gives back, and the
// reader's refusals with their texts and positions.
#include <gtest/gtest.h>

#include <string>

#include "workflow/step_metadata.hpp"

namespace tarvok::workflow {
namespace {

StepMetadata step(std::string task) {
  StepMetadata m;
  m.task_name = std::move(task);
  return m;
}
template <class T, class V>
StepMetadata with(StepMetadata m, std::optional<T> StepMetadata::*field, V value) {
  m.*field = value;
  return m;
}

StepMetadataMap parsed(const std::string& text) {
  auto map = parse_step_metadata_map(text);
  EXPECT_TRUE(map) << text << ": " << map.error().display();
  return map ? *map : StepMetadataMap{};
}

TEST(StepMetadataJson, WritesCompactTextWithOnlyThePresentFieldsInFieldOrder) {
  StepMetadata full;
  full.task_name = "tasks.\"send\"";
  full.queue = "q";
  full.args_template = "[1]";
  full.kwargs_template = "{}";
  full.max_retries = -1;
  full.timeout_ms = 9000000000;
  full.priority = 7;
  full.fan_out = "fo";
  full.fan_in = "fi";
  full.condition = "c";
  full.gate = "g";
  full.sub_workflow = "s";
  full.compensate = "undo";
  full.cache = "";
  StepMetadata sparse;
  sparse.task_name = "t";
  sparse.priority = -3;
  sparse.cache = "ttl";
  const struct {
    const char* name;
    StepMetadata metadata;
    std::string text;
  } cases[] = {
      {"task name only", step("t"), R"({"task_name":"t"})"},
      {"some optional fields", sparse, R"({"task_name":"t","priority":-3,"cache":"ttl"})"},
      {"every field", full,
       R"({"task_name":"tasks.\"send\"","queue":"q","args_template":"[1]","kwargs_template":"{}","max_retries":-1,)"
       R"("timeout_ms":9000000000,"priority":7,"fan_out":"fo","fan_in":"fi","condition":"c","gate":"g",)"
       R"("sub_workflow":"s","compensate":"undo","cache":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_step_metadata_json(c.metadata), c.text);
    const StepMetadataMap map{{"step", c.metadata}};
    const std::string whole = encode_step_metadata_map_json(map);
    EXPECT_EQ(whole, R"({"step":)" + c.text + "}");
    EXPECT_EQ(parsed(whole), map);
  }
  EXPECT_EQ(encode_step_metadata_map_json({}), "{}");
}

TEST(StepMetadataJson, ReadsWhatTheFormAllows) {
  const struct {
    const char* name;
    std::string text;
    StepMetadataMap expected;
  } cases[] = {
      {"one step, task only", R"({"a":{"task_name":"t"}})", {{"a", step("t")}}},
      {"null reads as absent", R"({"a":{"task_name":"t","max_retries":null,"queue":null}})", {{"a", step("t")}}},
      {"unknown members are skipped whatever their value",
       R"( { "a" : { "retry_delay" : {"x":[1,{"y":null}]}, "task_name" : "t", "Queue" : 5 } } )",
       {{"a", step("t")}}},
      {"a 64-bit time-out",
       R"({"a":{"task_name":"t","timeout_ms":5000000000}})",
       {{"a", with(step("t"), &StepMetadata::timeout_ms, 5000000000)}}},
      {"the 32-bit bounds",
       R"({"a":{"task_name":"t","max_retries":-2147483648,"priority":2147483647}})",
       {{"a",
         with(with(step("t"), &StepMetadata::max_retries, -2147483647 - 1), &StepMetadata::priority, 2147483647)}}},
      {"a step given twice keeps the last",
       R"({"a":{"task_name":"x"},"b":{"task_name":"z"},"a":{"task_name":"y"}})",
       {{"a", step("y")}, {"b", step("z")}}},
      {"the empty object", " {} ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
  // Written back, an absent field stays out.
  EXPECT_EQ(encode_step_metadata_map_json(parsed(R"({"a":{"task_name":"t","max_retries":null}})")),
            R"({"a":{"task_name":"t"}})");
}

TEST(StepMetadataJson, RefusesWithTheReadersTextAndPosition) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no task name", R"({"a":{"queue":"q"}})", "missing field `task_name` at line 1 column 18"},
      {"a member twice", R"({"a":{"task_name":"t","queue":"q","queue":"r"}})",
       "duplicate field `queue` at line 1 column 42"},
      {"task name null", R"({"a":{"task_name":null}})", "invalid type: null, expected a string at line 1 column 22"},
      {"a text field holding a number", R"({"a":{"task_name":"t","queue":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {"priority beyond 32 bits", R"({"a":{"task_name":"t","priority":3000000000}})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 43"},
      {"priority with a fraction", R"({"a":{"task_name":"t","priority":5.0}})",
       "invalid type: floating point `5.0`, expected i32 at line 1 column 36"},
      {"a step written as an array", R"({"a":["t"]})",
       "invalid type: sequence, expected struct StepMetadata at line 1 column 6"},
      {"a step that is a string", R"({"a":"t"})",
       "invalid type: string \"t\", expected struct StepMetadata at line 1 column 8"},
      {"an empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"an array", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"characters after the object", "{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_step_metadata_map(c.text);
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error().display(), c.error);
  }
}

TEST(StepMetadataJson, MapsCompareByContentNotOrder) {
  const StepMetadataMap ab = parsed(R"({"a":{"task_name":"t","cache":"x"},"b":{"task_name":"u"}})");
  EXPECT_TRUE(step_metadata_maps_equal(ab, parsed(R"({"b":{"task_name":"u"},"a":{"cache":"x","task_name":"t"}})")));
  const StepMetadataMap absent = parsed(R"({"a":{"task_name":"t"}})");
  const StepMetadataMap empty = parsed(R"({"a":{"task_name":"t","cache":""}})");
  EXPECT_FALSE(step_metadata_maps_equal(absent, empty));
  EXPECT_FALSE(step_metadata_maps_equal(absent, parsed(R"({"a":{"task_name":"T"}})")));
  EXPECT_FALSE(step_metadata_maps_equal(absent, parsed(R"({"A":{"task_name":"t"}})")));
  EXPECT_FALSE(step_metadata_maps_equal(absent, {}));
}

}  // namespace
}  // namespace tarvok::workflow
