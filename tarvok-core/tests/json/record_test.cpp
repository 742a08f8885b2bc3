// The record machinery on a small record with every kind of field: what Job does not show.
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace tarvok::json {
namespace {

// The enumerators' values index kModeNames in both directions, so the two lists must keep the same
// order and length.
enum class Mode : std::uint8_t { Fanout, Log };
constexpr std::array<std::string_view, 2> kModeNames = {"fanout", "log"};

Status read_json(Reader& r, Mode& out) {
  // Yields the position of the name found among kModeNames, which is why the cast below stays
  // within the enum. On failure `out` is left untouched.
  auto i = read_unit_variant(r, kModeNames);
  if (!i) return std::unexpected(std::move(i).error());
  out = static_cast<Mode>(*i);
  return {};
}
void write_json(Writer& w, Mode m) {
  w.string(kModeNames[static_cast<std::size_t>(m)]);
}

struct Window {
  std::optional<std::int64_t> ttl_ms;
  friend bool operator==(const Window&, const Window&) = default;
};
constexpr auto kWindow = record<Window>("Window", field("ttl_ms", &Window::ttl_ms, Presence::Defaulted));
Status read_json(Reader& r, Window& out) {
  return read_record(r, kWindow, out);
}
void write_json(Writer& w, const Window& v) {
  write_record(w, kWindow, v);
}

// The initializers double as the record's defaults: a key that may be left out keeps the value its
// member was built with.
struct Sample {
  std::string name;
  std::optional<Bytes> result;  // required key, null allowed
  double rate = 0.8;
  Mode mode = Mode::Fanout;
  Window window;
  std::string kind = "token";
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order of the fields fixes three things: the order of the written keys, the positions in the
// array form, and the list of names in messages. `result` is Required although it is optional, so
// null is accepted but a missing key is not.
constexpr auto kSample = record<Sample>(
    "Sample", field("name", &Sample::name), field("result", &Sample::result, Presence::Required),
    field("rate", &Sample::rate, Presence::Defaulted), field("mode", &Sample::mode, Presence::Defaulted),
    field("window", &Sample::window, Presence::Defaulted), field("kind", &Sample::kind, Presence::Defaulted));
// Same fields and names, but an unknown key is an error instead of being skipped.
constexpr auto kStrictSample = kSample.refuse_unknown();

// Writes a decoded record back in full, so a single string shows both the values read and the
// defaults filled in.
std::string outcome(const JsonResult<Sample>& s) {
  if (!s) return s.error().display();
  return encode_record(kSample, *s);
}

TEST(JsonRecord, DefaultsComeFromTheMemberInitializers) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Arrays may stop once the required fields are given: ["n",null] is enough, ["n"] is not. A
  // nested record may be an array too, so [] as window leaves ttl_ms null. A variant reads from
  // its bare name or from {"log":null}. A missing key is noticed only at the closing brace, hence
  // column 12.
  const Case cases[] = {
      {R"({"result":null,"name":"n"})",
       R"({"name":"n","result":null,"rate":0.8,"mode":"fanout","window":{"ttl_ms":null},"kind":"token"})"},
      {R"({"name":"n","result":[],"rate":1,"mode":{"log":null},"window":{"ttl_ms":5},"kind":""})",
       R"({"name":"n","result":[],"rate":1.0,"mode":"log","window":{"ttl_ms":5},"kind":""})"},
      {R"(["n",null])",
       R"({"name":"n","result":null,"rate":0.8,"mode":"fanout","window":{"ttl_ms":null},"kind":"token"})"},
      {R"(["n",[1],0.5,"log",[]])",
       R"({"name":"n","result":[1],"rate":0.5,"mode":"log","window":{"ttl_ms":null},"kind":"token"})"},
      {R"({"name":"n"})", "missing field `result` at line 1 column 12"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 5"},
      {R"({"name":"n","result":null,"rate":null})", "invalid type: null, expected f64 at line 1 column 37"},
      {R"({"name":"n","result":null,"mode":"Log"})",
       "unknown variant `Log`, expected `fanout` or `log` at line 1 column 38"},
      {R"({"name":"n","result":null,"window":{"ttl_ms":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 48"},
      {R"({"name":"n","result":null,"window":5})",
       "invalid type: integer `5`, expected struct Window at line 1 column 36"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_record(kSample, c.text)), c.want) << c.text;
}

TEST(JsonRecord, StrictRecordsRefuseUnknownKeys) {
  EXPECT_EQ(outcome(decode_record(kSample, R"({"name":"n","result":null,"extra":{"x":[1]}})")),
            R"({"name":"n","result":null,"rate":0.8,"mode":"fanout","window":{"ttl_ms":null},"kind":"token"})");
  // `result` is missing as well, but the unknown key is met first and stops the reading before the
  // closing brace.
  EXPECT_EQ(outcome(decode_record(kStrictSample, R"({"name":"n","extra":1})")),
            "unknown field `extra`, expected one of `name`, `result`, `rate`, `mode`, `window`, `kind` at line 1 "
            "column 20");
}

TEST(JsonRecord, BufferedValuesReadWithoutPositions) {
  auto v = parse_value(R"({"result":null,"name":7})");
  ASSERT_TRUE(v);
  // Reads the record from a value parsed earlier. The source text is no longer at hand, so the
  // failure is displayed without line and column.
  auto s = read_buffered(*v, [](Reader& r) -> JsonResult<Sample> {
    Sample out;
    if (auto st = read_record(r, kSample, out); !st) return std::unexpected(std::move(st).error());
    return out;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "invalid type: integer `7`, expected a string");
}

// Where the expected name stands, a key is matched by its bytes; every answer must be the one of
// reading each key as a string, for well-formed documents and for each cut and one-byte change of
// them.
TEST(JsonRecord, KeysMatchedByTheirBytesReadAsParsedKeys) {
  static_assert(kSample.plain_names, "else the keys are never matched by their bytes here");
  // A name holding a quote is escaped in JSON text, so its bytes there differ from the name itself
  // and cannot be compared directly.
  static_assert(!record<Sample>("Quoted", field("a\"b", &Sample::name)).plain_names);
  // The reference path: it calls the inner reading function with the plain names and presences and
  // lets the callback read field i, so the comparison by bytes does not take part.
  const auto by_parsed_keys = [](std::string_view text) {
    Reader r(text);
    Sample out;
    auto st = detail::read_record_forms(r, kSample.name, kSample.names, kSample.presence, false, [&](std::size_t i) {
      return detail::read_field(r, kSample, out, i, std::make_index_sequence<decltype(kSample)::kSize>{});
    });
    if (st) st = r.finish();
    return st ? encode_record(kSample, out) : st.error().display();
  };
  // Chosen to defeat a comparison by bytes: keys out of order with spaces around them, `name` and
  // `rate` spelled with escapes, a shorter and a longer neighbour of `name`, an empty key, and a
  // duplicate.
  const std::string docs[] = {
      R"({"name":"n","result":[1,2],"rate":0.5,"mode":"log","window":{"ttl_ms":5},"kind":"k"})",
      "{ \"kind\" : \"k\" ,\n \"result\":null,\"name\":\"n\"}",
      R"({"na\u006de":"n","result":null,"r\u0061te":1})",
      R"({"nam":1,"namex":2,"name":"n","result":null,"":3})",
      R"({"name":"n","name":"m","result":null})",
  };
  // Mostly characters with a meaning in JSON, so a change can end a key early, start an escape or
  // remove a separator; the letters turn a key into a near miss.
  const char changes[] = {' ', '"', ',', ':', '}', '\\', 'x', 'e'};
  for (const auto& doc : docs) {
    std::vector<std::string> texts;
    for (std::size_t n = 0; n <= doc.size(); ++n) texts.push_back(doc.substr(0, n));
    for (std::size_t i = 0; i < doc.size(); ++i) {
      for (char c : changes) {
        texts.push_back(doc);
        // Changes one byte of a fresh copy, so the texts differ from the document in at most one
        // place.
        texts.back()[i] = c;
      }
    }
    for (const auto& text : texts) EXPECT_EQ(outcome(decode_record(kSample, text)), by_parsed_keys(text)) << text;
  }
}

}  // namespace
}  // namespace tarvok::json
