/*
 * Pins down how trace headers are checked, cleaned and written into job metadata. The tests follow
 * the path of a header: first the validity of a traceparent alone, then trimming and dropping when
 * a context is built, then the JSON text of its members, and last their insertion into existing
 * metadata. Most are tables of input and expected result, and the failing input is printed with
 * the mismatch.
 */
#include "trace/trace_context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvok {
namespace {

// 55 bytes: version (2), trace id (32), parent id (16) and flags (2), joined by three dashes.
const std::string kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// kParent with the version replaced.
std::string version(const std::string& v) {
  return v + kParent.substr(2);
}

TEST(Traceparent, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The rules behind the rows: lower-case hex throughout, dashes at fixed places, neither id all
  // zeros, any flags, and version ff refused. A version above 00 may be longer than 55 bytes, but
  // then byte 56 must be a dash, so "-" passes there and "x" does not.
  const Case cases[] = {
      {kParent, true},
      {version("ff"), false},
      {version("01"), true},
      {version("01") + "-what-comes-next", true},
      {version("01") + "x", false},
      {version("01") + "-", true},
      {kParent + "-x", false},  // version 00 is exactly 55 bytes
      {kParent.substr(0, 54), false},
      {version("0A"), false},
      {version("0g"), false},
      {"00-0AF7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-B7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0F", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-ff", true},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331_01", false},
      {" " + kParent, false},
      {kParent.substr(0, 54) + "\xc3\xa9", false},
      {version("01") + "-\xc3\xa9", false},  // non-ASCII after position 55 too
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_traceparent(c.text), c.valid) << c.text;
}

TEST(TraceContextFrom, TrimsAndDrops) {
  // Without a valid traceparent there is no context at all, however good the tracestate is.
  EXPECT_EQ(trace_context_from(std::nullopt, "a=b"), std::nullopt);
  EXPECT_EQ(trace_context_from(version("ff"), "a=b"), std::nullopt);
  // Unicode white space: tab, no-break space, ideographic space.
  auto c = trace_context_from("\t\xc2\xa0" + kParent + " \xe3\x80\x80", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->traceparent, kParent);
  EXPECT_EQ(c->tracestate, std::nullopt);

  const std::string s512(512, 's');
  struct Case {
    std::string tracestate;
    std::optional<std::string> kept;
  };
  // The limit of 512 bytes applies after trimming: 512 bytes between two spaces are 514 on input
  // and are kept, while 513 without spaces are dropped.
  const Case cases[] = {
      {s512, s512},          {s512 + "s", std::nullopt}, {" " + s512 + " ", s512},
      {"   ", std::nullopt}, {"", std::nullopt},         {" a=b,c=d\n", "a=b,c=d"},
  };
  for (const auto& t : cases) {
    auto ctx = trace_context_from(kParent, t.tracestate);
    // A dropped tracestate does not take the context with it; the traceparent survives.
    ASSERT_TRUE(ctx) << t.tracestate;
    EXPECT_EQ(ctx->tracestate, t.kept) << t.tracestate;
  }
}

TEST(TraceContextJson, FieldsAndQuoting) {
  // The members come without braces, so they can be placed inside an existing object, and an
  // absent tracestate is left out rather than written as null.
  EXPECT_EQ(trace_context_json_fields(TraceContext{kParent, std::nullopt}), "\"traceparent\":\"" + kParent + "\"");
  EXPECT_EQ(trace_context_json_fields(TraceContext{kParent, "a\"b\\c"}),
            "\"traceparent\":\"" + kParent + R"(","tracestate":"a\"b\\c")");
  EXPECT_EQ(json_quote("x\n\x01/\xc3\xa9"), "\"x\\n\\u0001/\xc3\xa9\"");
}

TEST(InjectTraceContext, Metadata) {
  const TraceContext both{kParent, "k=v"};
  const std::string members = "\"traceparent\":\"" + kParent + R"(","tracestate":"k=v")";
  struct Case {
    std::optional<std::string> metadata;
    std::string want;
  };
  // The members go straight after the opening brace, and a comma follows if the object already had
  // content: {"a":1} gains one, { } does not. Absent or blank metadata becomes a new object. Only
  // top-level names count as already carrying a member, so a nested traceparent does not prevent
  // the insertion, but a top-level one set to null does.
  const Case cases[] = {
      {std::nullopt, "{" + members + "}"},
      {" \n\xe2\x80\x83", "{" + members + "}"},
      {"{}", "{" + members + "}"},
      {R"({"a":1})", "{" + members + R"(,"a":1})"},
      // White space before the brace and inside the object stays where it was.
      {" \t{ \"a\" : [1, 2] ,\n\"b\":{} }\n", " \t{" + members + ", \"a\" : [1, 2] ,\n\"b\":{} }\n"},
      {"{ }", "{" + members + " }"},
      {R"({"n":{"traceparent":"x"}})", "{" + members + R"(,"n":{"traceparent":"x"}})"},
      // Returned unchanged: not an object, not JSON, already carrying either member.
      {"[1,2]", "[1,2]"},
      {"\"text\"", "\"text\""},
      {"not json", "not json"},
      {R"({"a":1} {"b":2})", R"({"a":1} {"b":2})"},
      {R"({"a":1)", R"({"a":1)"},
      {R"({"tracestate":"mine"})", R"({"tracestate":"mine"})"},
      {R"({"a":1,"traceparent":null})", R"({"a":1,"traceparent":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inject_trace_context(both, c.metadata), c.want) << c.metadata.value_or("(absent)");
  }
  EXPECT_EQ(inject_trace_context(TraceContext{kParent, std::nullopt}, std::nullopt),
            "{\"traceparent\":\"" + kParent + "\"}");
}

}  // namespace
}  // namespace tarvok
