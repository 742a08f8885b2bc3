#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarvok {
namespace {

// The boundaries of well-formed UTF-8 (Unicode Table 3-7) around each lead byte, and how a
// sequence that breaks them is measured: the ill-formed prefix a replacement covers.
TEST(Utf8SequenceAt, Table) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid, truncated;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a"sv, 1, true, false},
      {"\x7F"sv, 1, true, false},
      {"\x80"sv, 1, false, false},              // a lone continuation byte
      {"\xC1\xBF"sv, 1, false, false},          // overlong two-byte lead
      {"\xC2\x80"sv, 2, true, false},           // U+0080
      {"\xDF\xBF"sv, 2, true, false},           // U+07FF
      {"\xC2"sv, 1, false, true},               // ends after the lead
      {"\xC2\x41"sv, 1, false, false},          // second byte not a continuation
      {"\xE0\x9F\x80"sv, 1, false, false},      // overlong three-byte form
      {"\xE0\xA0\x80"sv, 3, true, false},       // U+0800
      {"\xED\x9F\xBF"sv, 3, true, false},       // U+D7FF
      {"\xED\xA0\x80"sv, 1, false, false},      // a surrogate
      {"\xE2\x82"sv, 2, false, true},           // ends inside a valid prefix
      {"\xE2\x82\x41"sv, 2, false, false},      // third byte breaks it
      {"\xF0\x8F\xBF\xBF"sv, 1, false, false},  // overlong four-byte form
      {"\xF0\x90\x80\x80"sv, 4, true, false},   // U+10000
      {"\xF4\x8F\xBF\xBF"sv, 4, true, false},   // U+10FFFF
      {"\xF4\x90\x80\x80"sv, 1, false, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80"sv, 1, false, false},
      {"\xF0\x9F\x98"sv, 3, false, true},
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(seq.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.truncated, c.truncated) << testing::PrintToString(c.bytes);
  }
}

TEST(NextCodePoint, DecodesWellFormedAndStepsOverIllFormedByOneByte) {
  const std::string_view text = "a\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80\xED\xA0\x80";
  std::size_t pos = 0;
  const char32_t want[] = {U'a', 0xA0, 0x2028, 0x1F600, 0xED, 0xA0, 0x80};
  for (char32_t cp : want) {
    ASSERT_LT(pos, text.size());
    EXPECT_EQ(next_code_point(text, pos), cp);
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace tarvok
