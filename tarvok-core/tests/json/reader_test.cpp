/*
 * Exercises the JSON reader from whole documents down to single calls. Most tests are tables that
 * pair a text with the exact result or failure message, often with its line and column. The later
 * ones compare the reader with a simpler reference: an expected string built by hand, the standard
 * library's number conversion, or a list read element by element. Direct use of Reader follows one
 * order: open the container, ask for the next key or element, read or skip its value, then close
 * the container or finish the document.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace tarvok::json {
namespace {

// Reads `text` as one document of any value and gives the failure's display text, or "ok".
std::string outcome(std::string_view text) {
  auto v = parse_value(text);
  return v ? "ok" : v.error().display();
}

TEST(JsonReader, SyntaxFailuresAndTheirPositions) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[x]", "expected value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "invalid literal at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800x\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // beyond U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      // Columns count bytes: é is two.
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(JsonReader, AcceptsWellFormedValues) {
  // 1e-400 is too small for a double and still reads, whereas 1e400 in the table above is out of
  // range. The smiley needs both surrogate escapes to form one code point.
  for (std::string_view text :
       {"null", " true ", "false\r\n", "-0", "0.5e-3", "1E+2", "[]", "{}", "[[],{}]",
        "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", "{\"a\":{\"b\":[1,{\"c\":null}]}}", "1e-400"}) {
    EXPECT_EQ(outcome(text), "ok") << text;
  }
}

TEST(JsonReader, UnescapesStrings) {
  auto v = parse_value("\"a\\n\\u00e9\\ud83d\\ude00\\/\\u0000z\"");
  ASSERT_TRUE(v);
  // The explicit length 11 keeps the embedded NUL, at which a plain literal would end: 1 + 1 + 2 +
  // 4 + 1 + 1 + 1 bytes for a, newline, é, the smiley, slash, NUL and z.
  EXPECT_EQ(*v->as_string(), std::string("a\n\xc3\xa9\xf0\x9f\x98\x80/\0z", 11));
}

TEST(JsonReader, NestingLimitCountsEveryLevel) {
  // Builds n opening and n closing brackets, so the failing column equals the depth: the 128th
  // bracket is the first one refused.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  const std::string ok = "{\"x\":" + nested(126) + "}";
  // The object itself takes one level: 1 + 126 stays at the limit of 127, and 1 + 127 goes over
  // it.
  const std::string too_deep = "{\"x\":" + nested(127) + "}";
  Reader r(ok);
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_key());
  EXPECT_TRUE(r.skip_value());
  Reader deeper(too_deep);
  ASSERT_TRUE(deeper.begin_object());
  ASSERT_TRUE(deeper.next_key());
  auto st = deeper.skip_value();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "recursion limit exceeded");
}

TEST(JsonReader, IntegerClassificationAndRanges) {
  struct Case {
    const char* text;
    const char* want_i32;
    const char* want_u64;
  };
  // The spelling decides the class before the target type is looked at: a point or an exponent
  // makes a number floating point, so 1.0 and 1e2 are wrong types even though they are whole.
  // Integers that fit one of the 64-bit types keep their digits in the message. The literal ending
  // in 809 is shown ending in 808.0 because the nearest double is -2^63.
  const Case cases[] = {
      {"-2147483648", "-2147483648", "invalid value: integer `-2147483648`, expected u64"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32", "18446744073709551615"},
      // Beyond both 64-bit ranges: floating point, so a wrong type rather than out of range.
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected i32",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854775808.0`, expected i32",
       "invalid type: floating point `-9223372036854775808.0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected i32", "invalid type: floating point `1.0`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected i32",
       "invalid type: floating point `100.0`, expected u64"},
      {"-0", "0", "0"},
      {"\"5\"", "invalid type: string \"5\", expected i32", "invalid type: string \"5\", expected u64"},
      {"true", "invalid type: boolean `true`, expected i32", "invalid type: boolean `true`, expected u64"},
      {"null", "invalid type: null, expected i32", "invalid type: null, expected u64"},
      {"[1]", "invalid type: sequence, expected i32", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected i32", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    // Each target type gets a fresh Reader, because a read consumes the value.
    Reader a(c.text);
    auto i = a.read_int<std::int32_t>();
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message, c.want_i32) << c.text;
    Reader b(c.text);
    auto u = b.read_int<std::uint64_t>();
    EXPECT_EQ(u ? std::to_string(*u) : u.error().message, c.want_u64) << c.text;
  }
  // The magnitude 9223372036854775808 is one more than the largest i64, so a reader that builds a
  // positive i64 first and negates it afterwards would fail here.
  Reader min64("-9223372036854775808");
  EXPECT_EQ(min64.read_int<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, WrongTypeNamesWhatWasFoundAtItsLastByte) {
  // The leading space is column 1 and the closing quote column 7. The whole string is consumed
  // before the type is refused, and the message shows it with its inner quote escaped again.
  Reader r(" \"a\\\"b\" ");
  auto v = r.read_bool();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "invalid type: string \"a\\\"b\", expected a boolean at line 1 column 7");
}

TEST(JsonReader, EndArrayRefusesSurplusElements) {
  struct Case {
    const char* text;
    const char* want;
  };
  // After one element has been read, end_array accepts only the closing bracket. A comma followed
  // by another value is refused at the comma, column 3, but a comma followed by the bracket counts
  // as a trailing comma and is reported at the bracket, column 5, past the space.
  const Case cases[] = {
      {"[1]", "ok"},
      {"[1,2]", "trailing characters at line 1 column 3"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    ASSERT_TRUE(r.begin_array());
    ASSERT_EQ(r.next_element(), true);
    ASSERT_TRUE(r.skip_value());
    auto st = r.end_array();
    EXPECT_EQ(st ? "ok" : st.error().display(), c.want) << c.text;
  }
}

// One special sequence placed at every offset of a plain text long enough to cross several words,
// after a prefix that moves the string off line 1: a string reader that scans words at a time must
// answer exactly what the byte-by-byte definition gives, at every alignment.
TEST(JsonReader, StringsWithEscapesAndUtf8AtEveryOffset) {
  struct Case {
    std::string inserted;
    std::string decoded;  // what the inserted text reads as, when the string is well-formed
    const char* failure;  // else the failure...
    std::size_t at;       // ...and the byte of `inserted` (from 1) where the reader stops
  };
  // The first eight entries are well-formed and must decode to the second column; the rest must
  // fail. `at` is 1 where the first byte is already impossible, as with \xff or \xc0, and larger
  // where a later byte breaks the sequence: \xed is a valid lead byte, but \xa0 after it would
  // make a surrogate, so the reader stops at 2.
  const Case cases[] = {
      {"\xc3\xa9", "\xc3\xa9", nullptr, 0},
      {"\xe2\x82\xac", "\xe2\x82\xac", nullptr, 0},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr, 0},
      {"\x7f~ ", "\x7f~ ", nullptr, 0},
      {"\\n", "\n", nullptr, 0},
      {"\\\"\\\\", "\"\\", nullptr, 0},
      {"\\u00e9", "\xc3\xa9", nullptr, 0},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", nullptr, 0},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\t", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"\xff", "", "invalid unicode code point", 1},
      {"\x80", "", "invalid unicode code point", 1},
      {"\xc0\xaf", "", "invalid unicode code point", 1},
      {"\xc3(", "", "invalid unicode code point", 2},
      {"\xe2\x82(", "", "invalid unicode code point", 3},
      {"\xed\xa0\x80", "", "invalid unicode code point", 2},
      {"\xf4\x90\x80\x80", "", "invalid unicode code point", 2},
      {"\xf0\x9f\x98(", "", "invalid unicode code point", 4},
      {"\\q", "", "invalid escape", 2},
      {"\\u12G4", "", "invalid escape", 5},
      {"\"x", "", "trailing characters", 2},  // the string ends early; what follows is surplus
  };
  // The 23 letters leave 24 places for the insertion, from before the first letter to after the
  // last, so a sequence can also straddle a boundary between eight-byte words.
  const std::string plain = "abcdefghijklmnopqrstuvw";
  struct Prefix {
    std::string text;
    std::size_t line, column;  // of its last byte
  };
  const Prefix prefixes[] = {{"", 1, 0}, {"\n\n  ", 3, 2}};
  for (const auto& prefix : prefixes) {
    for (const auto& c : cases) {
      for (std::size_t i = 0; i <= plain.size(); ++i) {
        const std::string head = plain.substr(0, i), tail = plain.substr(i);
        const std::string text = prefix.text + "\"" + head + c.inserted + tail + "\"";
        const std::string got = [&] {
          auto v = parse_value(text);
          return v ? "ok " + *v->as_string() : v.error().display();
        }();
        // The failing column is the prefix's column, plus one for the opening quote, plus the
        // letters before the insertion, plus `at`. For "\\q" at offset 5 after the second prefix
        // that is 2 + 1 + 5 + 2 = 10, the column of the q.
        const std::string want = c.failure == nullptr
                                     ? "ok " + head + c.decoded + tail
                                     : std::string(c.failure) + " at line " + std::to_string(prefix.line) + " column " +
                                           std::to_string(prefix.column + 1 + i + c.at);
        EXPECT_EQ(got, want) << "inserted " << c.inserted << " at " << i << " after " << prefix.text.size();
        // Malformed strings stop before the cut would matter, so only the well-formed ones are
        // also tried without their closing quote.
        if (c.failure != nullptr) continue;
        // Cut before the closing quote: the end of the text is noticed after its last byte.
        const std::string open = text.substr(0, text.size() - 1);
        // Counts the bytes on the last line only: the prefix's full size is taken off and its
        // column put back, which drops the two newlines. None of the well-formed insertions holds
        // a raw newline, so the line stays that of the prefix.
        EXPECT_EQ(outcome(open), "EOF while parsing a string at line " + std::to_string(prefix.line) + " column " +
                                     std::to_string(prefix.column + open.size() - prefix.text.size()))
            << "inserted " << c.inserted << " at " << i;
      }
    }
  }
}

// Integer literals of every length, read as u64 and, negated, as i64, against the standard
// library's conversion: the literals that fit read exactly, the others read as floating point.
TEST(JsonReader, IntegerLiteralsOfEveryLength) {
  // Prefixes of these 23-digit patterns land on both sides of the limits. The first 20 digits of
  // the third are the largest u64, and the first 19 of the last are 2^63, which fits u64 and,
  // negated, is the smallest i64; one digit more overflows both.
  const std::string patterns[] = {"99999999999999999999999", "10000000000000000000000", "18446744073709551615999",
                                  "12345678901234567890123", "92233720368547758089999"};
  for (const auto& pattern : patterns) {
    for (std::size_t n = 1; n <= pattern.size(); ++n) {
      const std::string lit = pattern.substr(0, n);
      // Builds the message expected for a literal that does not fit: the nearest double, reported
      // as a wrong type for the integer asked for.
      const auto as_float = [](const std::string& text, std::string_view type) {
        return json::invalid_type(found_float(std::strtod(text.c_str(), nullptr)), type);
      };
      std::uint64_t u = 0;
      // from_chars reports a value out of range through ec, so the error code alone tells whether
      // the literal fits.
      const bool u_fits = std::from_chars(lit.data(), lit.data() + lit.size(), u).ec == std::errc();
      Reader a(lit);
      auto got_u = a.read_int<std::uint64_t>();
      EXPECT_EQ(got_u ? std::to_string(*got_u) : got_u.error().message,
                u_fits ? std::to_string(u) : as_float(lit, "u64"))
          << lit;
      const std::string neg = "-" + lit;
      std::int64_t i = 0;
      const bool i_fits = std::from_chars(neg.data(), neg.data() + neg.size(), i).ec == std::errc();
      // In a list, so that a byte follows the literal.
      const std::string listed = "[" + neg + "]";
      Reader b(listed);
      ASSERT_TRUE(b.begin_array());
      ASSERT_EQ(b.next_element(), true);
      auto got_i = b.read_int<std::int64_t>();
      EXPECT_EQ(got_i ? std::to_string(*got_i) : got_i.error().message,
                i_fits ? std::to_string(i) : as_float(neg, "i64"))
          << neg;
    }
  }
}

// Byte strings have a reader of their own; it must answer what the element-by-element reading of
// any other list answers, values, failures and their positions alike.
TEST(JsonReader, ByteListsReadAsAnyListOfU8) {
  // The reference reading. The values read so far are kept in front of the outcome, so two readers
  // agree only if they took in the same elements before failing at the same place.
  const auto by_elements = [](std::string_view text) {
    Reader r(text);
    std::string got;
    auto st = [&]() -> Status {
      if (auto begun = r.begin_array(); !begun) return begun;
      while (true) {
        // next_element has three answers: a failure, false at the closing bracket, and true when a
        // value must be read before asking again.
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) return {};
        auto v = r.read_int<std::uint8_t>();
        if (!v) return std::unexpected(std::move(v).error());
        got += std::to_string(*v) + " ";
      }
    }();
    // Only a list that read well is finished, so an earlier failure is not replaced; finish is
    // what refuses the x in "[1]x".
    if (st) st = r.finish();
    return got + (st ? "ok" : st.error().display());
  };
  const auto by_bytes = [](std::string_view text) {
    Reader r(text);
    Bytes out;
    auto st = read_json(r, out);
    if (st) st = r.finish();
    std::string got;
    // The output is printed after a failure too, so the byte reader must leave in it what it read
    // before stopping: "[25,26,260]" gives "25 26 " and then the range failure.
    for (auto b : out) got += std::to_string(b) + " ";
    return got + (st ? "ok" : st.error().display());
  };
  std::string long_list = "[";
  // Multiplying by 7 modulo 256 mixes numbers of one, two and three digits, so element boundaries
  // fall at irregular offsets.
  for (int i = 0; i < 150; ++i) long_list += std::to_string(i * 7 % 256) + ",";
  long_list += "255]";
  std::vector<std::string> texts = {
      "[]",          "[0]",  "[255]", "[256]",     "[1000]",   "[1,2,3]", "[ 1 , 2 ,3 ]", "[1,\n2]",
      "[1,,2]",      "[1,]", "[1 2]", "[01]",      "[1,01]",   "[00]",    "[1.5]",        "[1,1e2]",
      "[1,2E0]",     "[-0]", "[-1]",  "[1,\"a\"]", "[1,null]", "[1,[2]]", "[1,{}]",       "[100,200,255,0,9,10,99]",
      "[25,26,260]", "[1]x", "[1] ",  "{}",        "\"\""};
  // Longer than the reader's gathering buffer, well-formed or failing at the end.
  const std::string most = long_list.substr(0, long_list.size() - 4);
  texts.insert(texts.end(), {long_list, most + "256]", most + "2.5]"});
  for (const auto& text : texts) {
    // Every cut of the text too: each ends in another state of the list.
    for (std::size_t n = 0; n <= text.size(); ++n) {
      // A view rather than a copy: the rest of the text still lies behind the cut, so a reader
      // that looks past its end may see a digit or bracket that is not part of its input.
      const std::string_view cut = std::string_view(text).substr(0, n);
      EXPECT_EQ(by_bytes(cut), by_elements(cut)) << cut;
    }
  }
}

}  // namespace
}  // namespace tarvok::json
