/*
 * Parses JSON text by pulling: the caller asks for one value of a given kind and gets it or a
 * JsonError. A read skips whitespace, looks the next byte up in kValueStart and hands over to
 * parse_number, parse_string or enter; a mismatch goes to invalid_type, which consumes enough of
 * the value to describe it. The methods share the cursor pos_, the nesting depth_ and a first_
 * flag per level telling whether a comma is due. After begin_array or begin_object the caller
 * alternates next_element or next_key with reading or skipping one value, until the closing
 * bracket is reported.
 */
#include "json/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvok::json {

namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The kind of value each byte starts, as a Kind's value; kNoValue where no value starts.
constexpr std::uint8_t kNoValue = 0xFF;
constexpr auto kValueStart = [] {
  std::array<std::uint8_t, 256> t{};
  // Must come before the assignments: an entry left at zero would be cast to a Kind by peek()
  // instead of being rejected.
  t.fill(kNoValue);
  t['n'] = static_cast<std::uint8_t>(Kind::Null);
  t['t'] = t['f'] = static_cast<std::uint8_t>(Kind::Bool);
  t['"'] = static_cast<std::uint8_t>(Kind::String);
  t['['] = static_cast<std::uint8_t>(Kind::Array);
  t['{'] = static_cast<std::uint8_t>(Kind::Object);
  t['-'] = static_cast<std::uint8_t>(Kind::Number);
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(Kind::Number);
  return t;
}();

// String text copied as it stands: printable ASCII other than '"' and '\\'.
bool is_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Eight bytes of the text as one word whose lowest byte is the first in the text.
std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  // memcpy because the text has no alignment guarantee; the caller must have eight bytes left.
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// Whether the `n` bytes at `a` and `b` are equal; a word at a time, since names are short and a
// library call would cost more than the comparison.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    if (load_word(a) != load_word(b)) return false;
  }
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

// Whether all eight bytes of `w` are ASCII digits: each byte's high half is 3, and stays 3 when 6
// is added (which carries digits above '9' into the next half).
bool all_digits(std::uint64_t w) {
  constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0ULL;
  // '9' is 0x39 and becomes 0x3F, still in the 3 half; ':' is 0x3A and becomes 0x40, which fails.
  // A carry out of a whole byte needs a high half of F, which the first test below already
  // refuses.
  const std::uint64_t plus6 = (w + 0x0606060606060606ULL) & kHighHalves;
  return (w & kHighHalves) == 0x3030303030303030ULL && plus6 == 0x3030303030303030ULL;
}

// The value of eight digits (all_digits(w)), the first one most significant: pairs, then
// quadruples, then the whole, each step by one multiplication.
std::uint64_t eight_digits_value(std::uint64_t w) {
  w -= 0x3030303030303030ULL;
  // For "12345678" the low bytes of the four lanes become 12, 34, 56 and 78.
  w = (w * 10) + (w >> 8);  // each 16-bit lane's low byte: two digits
  const std::uint64_t pairs = w & 0x000000FF000000FFULL;
  const std::uint64_t next_pairs = (w >> 16) & 0x000000FF000000FFULL;
  // The upper 32 bits collect the weighted sum: 12 * 1000000 + 56 * 100 from `pairs`, 34 * 10000 +
  // 78 from `next_pairs`, together 12345678.
  return ((pairs * (100 + (1000000ULL << 32))) + (next_pairs * (1 + (10000ULL << 32)))) >> 32;
}

// Where in the 8 bytes `w` (load_word) the first byte that is not plain sits, counted in text
// order; 8 when all are plain.
unsigned first_non_plain_byte(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // With the first text byte lowest, a borrow of the subtractions below runs towards later bytes
  // only, so it can flag bytes after the first true hit but never one before it.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // The XOR turned each matching byte into zero, and subtracting one from zero sets the high bit.
  // Masking with the complement drops bytes whose high bit was set before.
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  // OR-ing in `w` itself flags every byte from 0x80 up, so UTF-8 sequences stop the scan too.
  const std::uint64_t hits = (zero_quote | zero_backslash | below_space | w) & kHigh;
  // A hit sits in the top bit of its byte: for the third text byte that is bit 23, and 23 / 8
  // gives index 2.
  return hits == 0 ? 8 : static_cast<unsigned>(std::countr_zero(hits)) / 8;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes; U+00E9, for example, becomes C3 A9. Surrogates are
// not checked here: parse_string_rest refuses lone ones and combines pairs before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a decimal literal whose conversion left the double range is tiny (rounds to zero)
// rather than huge: compares its decimal order of magnitude with zero.
bool literal_is_tiny(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long long int_sig = 0;
  bool leading = true;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    // Leading zeros carry no magnitude, so "007" would count one significant digit.
    if (leading && lit[i] == '0') continue;
    leading = false;
    ++int_sig;
  }
  long long frac_zeros = 0;
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    bool counting = int_sig == 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      if (counting && lit[i] == '0') {
        ++frac_zeros;
      } else {
        counting = false;
      }
    }
  }
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    // The cap keeps a very long exponent from overflowing the accumulator; its sign and rough size
    // are all that matter here.
    for (; i < lit.size() && is_digit(lit[i]); ++i) exp = std::min(exp * 10 + (lit[i] - '0'), 1000000LL);
    if (neg) exp = -exp;
  }
  // The exponent of the first significant digit: 123e400 gives 2 + 400 = 402, and 0.001e-400 gives
  // -3 - 400 = -403, which is tiny.
  const long long magnitude = (int_sig > 0 ? int_sig - 1 : -(frac_zeros + 1)) + exp;
  return magnitude < 0;
}

}  // namespace

std::string Number::describe() const {
  switch (type) {
    case Type::PosInt:
      return found_unsigned(u);
    case Type::NegInt:
      return found_integer(i);
    case Type::Float:
      return found_float(f);
  }
  return {};
}

// Lines count from 1, and the column is the number of bytes between the last newline and pos_, so
// it names the byte just before the cursor. The text is rescanned from its start, a cost paid only
// on failure, which spares the reading paths any line bookkeeping.
JsonError Reader::error(std::string_view message) const {
  if (!positioned_) return JsonError{std::string(message), std::nullopt, std::nullopt};
  const std::size_t end = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::string(message), line, end - line_start};
}

// Steps over the offending byte first, so that error() reports that byte's own column. At the end
// of the text there is nothing to step over and the cursor stays.
JsonError Reader::fail_at_next(std::string_view message) {
  if (!at_end()) ++pos_;
  return error(message);
}

// Classifies the next value by its first byte and leaves the cursor on it. The rest of the value
// is unchecked: a 't' answers Kind::Bool even if "true" does not follow.
JsonResult<Kind> Reader::peek() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  const std::uint8_t k = kValueStart[cur()];
  if (k == kNoValue) return std::unexpected(fail_at_next(msg::kExpectedValue));
  return static_cast<Kind>(k);
}

bool Reader::next_is(Kind kind) {
  skip_ws();
  return !at_end() && kValueStart[cur()] == static_cast<std::uint8_t>(kind);
}

// Matches byte by byte so that a failure is located exactly: text ending within the word is an EOF
// error, while a wrong byte is an invalid literal at that byte.
Status Reader::literal_slow(std::string_view word) {
  for (char c : word) {
    if (at_end()) return std::unexpected(error(msg::kEofValue));
    if (text_[pos_] != c) return std::unexpected(fail_at_next(msg::kInvalidLiteral));
    ++pos_;
  }
  return {};
}

// Reads the value that is there in order to name it, so a malformed one yields its own syntax
// error rather than a type mismatch. Scalars are consumed whole, but of an array or object only
// the opening bracket is, without a change of depth_. The result is always an error, and reading
// is not meant to resume from the resulting position.
JsonError Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  std::string found;
  switch (*kind) {
    case Kind::Null:
      if (auto st = literal("null"); !st) return std::move(st).error();
      found = kFoundNull;
      break;
    case Kind::Bool: {
      const bool v = cur() == 't';
      if (auto st = v ? literal("true") : literal("false"); !st) return std::move(st).error();
      found = found_boolean(v);
      break;
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::move(n).error();
      found = n->describe();
      break;
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return std::move(s).error();
      found = found_string(*s);
      break;
    }
    case Kind::Array:
      ++pos_;
      found = kFoundSequence;
      break;
    case Kind::Object:
      ++pos_;
      found = kFoundMap;
      break;
  }
  return error(json::invalid_type(found, expected));
}

// The typed reads test the next byte directly; whatever else is there (the end, a byte no value
// starts with, another kind) is invalid_type's case, which peeks again and names the failure.

Status Reader::read_null(std::string_view expected) {
  if (!next_is(Kind::Null)) return std::unexpected(invalid_type(expected));
  return literal("null");
}

// Tells an absent optional value from a present one. On false only whitespace has been consumed,
// so the caller can go on with a typed read of the same value.
JsonResult<bool> Reader::take_null() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  const std::uint8_t k = kValueStart[cur()];
  if (k == kNoValue) return std::unexpected(fail_at_next(msg::kExpectedValue));
  if (k != static_cast<std::uint8_t>(Kind::Null)) return false;
  if (auto st = literal("null"); !st) return std::unexpected(std::move(st).error());
  return true;
}

JsonResult<bool> Reader::read_bool(std::string_view expected) {
  if (!next_is(Kind::Bool)) return std::unexpected(invalid_type(expected));
  const bool v = cur() == 't';
  if (auto st = v ? literal("true") : literal("false"); !st) return std::unexpected(std::move(st).error());
  return v;
}

JsonResult<Number> Reader::read_number(std::string_view expected) {
  if (!next_is(Kind::Number)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

// Accepts integer literals as well as floats, so `5` reads as 5.0. Integers beyond 2^53 may be
// rounded by the conversion.
JsonResult<double> Reader::read_f64(std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::PosInt:
      return static_cast<double>(n->u);
    case Number::Type::NegInt:
      return static_cast<double>(n->i);
    case Number::Type::Float:
      return n->f;
  }
  return 0.0;
}

JsonResult<std::int64_t> Reader::read_i64_in(std::int64_t min, std::int64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::PosInt:
      // The sign of `max` is tested first, since casting a negative maximum to unsigned would turn
      // it into a huge limit that lets everything through.
      if (max < 0 || n->u > static_cast<std::uint64_t>(max)) {
        return std::unexpected(error(invalid_value(found_unsigned(n->u), expected)));
      }
      return static_cast<std::int64_t>(n->u);
    case Number::Type::NegInt:
      if (n->i < min || n->i > max) return std::unexpected(error(invalid_value(found_integer(n->i), expected)));
      return n->i;
    case Number::Type::Float:
      break;
  }
  // A float is refused by type even when its value is whole: 1.0 is not accepted as 1. An integer
  // too large for 64 bits arrives here too, because parse_number turns it into a float.
  return std::unexpected(error(json::invalid_type(found_float(n->f), expected)));
}

JsonResult<std::uint64_t> Reader::read_u64_in(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->type) {
    case Number::Type::PosInt:
      if (n->u > max) return std::unexpected(error(invalid_value(found_unsigned(n->u), expected)));
      return n->u;
    case Number::Type::NegInt:
      // The literal -0 is parsed as NegInt with value 0 and is accepted as zero; other negative
      // values are out of range.
      if (n->i != 0) return std::unexpected(error(invalid_value(found_integer(n->i), expected)));
      return 0;
    case Number::Type::Float:
      break;
  }
  return std::unexpected(error(json::invalid_type(found_float(n->f), expected)));
}

// The view points into the text, or into scratch_ when the string had an escape. In the latter
// case the next escaped string overwrites it, so a value to keep must be copied, as read_string
// does.
JsonResult<std::string_view> Reader::read_string_view(std::string_view expected) {
  if (!next_is(Kind::String)) return std::unexpected(invalid_type(expected));
  return parse_string();
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  auto s = read_string_view(expected);
  if (!s) return std::unexpected(std::move(s).error());
  out.assign(*s);
  return {};
}

Status Reader::enter() {
  ++pos_;  // the opening bracket
  // Checked before depth_ grows, so a refused level leaves depth_ as it was and the index into
  // first_ stays below kMaxDepth. This also bounds the recursion of skip_value and skip_container.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error(msg::kRecursionLimit));
  ++depth_;
  // Set on each entry because an earlier sibling at the same level has already cleared the flag.
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

Status Reader::begin_array(std::string_view expected) {
  if (!next_is(Kind::Array)) return std::unexpected(invalid_type(expected));
  return enter();
}

// Answers true with the cursor before an element, or false after consuming ']' and leaving the
// level. The caller must consume exactly one value after each true, since the next call expects a
// comma or ']'.
JsonResult<bool> Reader::next_element() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofList));
  const auto c = cur();
  const auto level = static_cast<std::size_t>(depth_);
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[level]) {
    first_.reset(level);
    // No comma is due before the first element. What stands here is not examined, so in "[,1]" the
    // failure comes from the read of the value.
    return true;
  }
  if (c != ',') return std::unexpected(fail_at_next(msg::kExpectedListComma));
  ++pos_;
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  // Checked here because "[1,]" would otherwise surface as a missing value at the bracket.
  if (cur() == ']') return std::unexpected(fail_at_next(msg::kTrailingComma));
  return true;
}

// Closes an array from which the caller has taken all the elements it wants, in place of a further
// next_element call. Anything but ']' is an error, and an additional element counts as trailing
// characters.
Status Reader::end_array() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofList));
  const auto c = cur();
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c != ',') {
    // The flag is still set when no element was asked for; then a comma was never due and the
    // message does not mention one.
    const bool first = first_[static_cast<std::size_t>(depth_)];
    return std::unexpected(fail_at_next(first ? msg::kTrailingCharacters : msg::kExpectedListComma));
  }
  ++pos_;
  const std::size_t comma_end = pos_;
  skip_ws();
  if (!at_end() && cur() == ']') return std::unexpected(fail_at_next(msg::kTrailingComma));
  // Back to just after the comma, so that the reported column does not depend on whitespace
  // following it.
  pos_ = comma_end;
  return std::unexpected(error(msg::kTrailingCharacters));
}

Status Reader::begin_object(std::string_view expected) {
  if (!next_is(Kind::Object)) return std::unexpected(invalid_type(expected));
  return enter();
}

// Returns the next key with the cursor just after its ':', or nullopt once '}' has been consumed
// and the level left. The caller must read or skip the value before asking again. A key that
// contained an escape lives in scratch_, so it has to be used before another escaped string is
// read.
JsonResult<std::optional<std::string_view>> Reader::next_key() {
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofObject));
  const auto level = static_cast<std::size_t>(depth_);
  if (cur() == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  if (first_[level]) {
    first_.reset(level);
  } else {
    if (cur() != ',') return std::unexpected(fail_at_next(msg::kExpectedObjectComma));
    ++pos_;
    skip_ws();
    if (at_end()) return std::unexpected(error(msg::kEofObject));
    if (cur() == '}') return std::unexpected(fail_at_next(msg::kTrailingComma));
  }
  if (cur() != '"') return std::unexpected(fail_at_next(msg::kKeyMustBeString));
  auto key = parse_string();
  if (!key) return std::unexpected(std::move(key).error());
  skip_ws();
  if (at_end()) return std::unexpected(error(msg::kEofObject));
  if (cur() != ':') return std::unexpected(fail_at_next(msg::kExpectedColon));
  ++pos_;
  return std::optional<std::string_view>(*key);
}

// A fast path for keys in an expected order: it compares the raw text with `likely` and touches no
// state until everything matches. Whitespace, an escape, another key or the closing brace falls
// back to next_key() from the unchanged cursor. On a match the result is `likely` itself, so it
// lives as long as the caller's string.
JsonResult<std::optional<std::string_view>> Reader::next_key(std::string_view likely) {
  const char* const p = text_.data();
  const std::size_t size = text_.size();
  const auto level = static_cast<std::size_t>(depth_);
  std::size_t at = pos_;
  if (!first_[level]) {
    if (at >= size || p[at] != ',') return next_key();
    ++at;
  }
  const std::size_t n = likely.size();
  // The 3 covers two quotes and the colon. With `likely` as "mode" and the text `,"mode":1` read
  // from offset 0, `at` is 1 and the cursor ends at 1 + 4 + 3 = 8, on the value.
  if (size - at < n + 3 || p[at] != '"' || !same_bytes(p + at + 1, likely.data(), n) || p[at + 1 + n] != '"' ||
      p[at + 2 + n] != ':') {
    return next_key();
  }
  first_.reset(level);
  pos_ = at + n + 3;
  return std::optional<std::string_view>(likely);
}

// Skipping still parses: a bad escape or malformed number inside an ignored value fails the read
// just as in a wanted one.
Status Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  switch (*kind) {
    case Kind::Null:
      return literal("null");
    case Kind::Bool:
      return cur() == 't' ? literal("true") : literal("false");
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s).error());
      return {};
    }
    case Kind::Array:
    case Kind::Object:
      return skip_container();
  }
  return {};
}

Status Reader::skip_container() {
  // Must be taken before enter(), which moves the cursor past the bracket.
  const bool array = cur() == '[';
  if (auto st = enter(); !st) return st;
  while (true) {
    if (array) {
      auto more = next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return {};
    } else {
      auto key = next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) return {};
    }
    if (auto st = skip_value(); !st) return st;
  }
}

// To be called after the top-level value; only whitespace may follow it.
Status Reader::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(fail_at_next(msg::kTrailingCharacters));
  return {};
}

// Handles the common string without escapes or non-ASCII bytes as a view of the text, with no
// copy. Anything else continues in parse_string_rest from where the plain scan stopped.
JsonResult<std::string_view> Reader::parse_string() {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  skip_plain_text();
  if (!at_end() && cur() == '"') {
    ++pos_;
    return text_.substr(start, pos_ - 1 - start);
  }
  return parse_string_rest(start);
}

// `run` marks the start of the text not yet copied to scratch_. Until the first escape nothing is
// copied, so a string with valid UTF-8 but no escapes is still returned as a view of the text.
JsonResult<std::string_view> Reader::parse_string_rest(std::size_t start) {
  std::size_t run = start;
  bool escaped = false;
  while (true) {
    skip_plain_text();
    if (at_end()) return std::unexpected(error(msg::kEofString));
    const auto c = cur();
    if (c == '"') {
      const std::string_view tail = text_.substr(run, pos_ - run);
      ++pos_;
      if (!escaped) return tail;
      scratch_.append(tail);
      return std::string_view(scratch_);
    }
    if (c < 0x20) return std::unexpected(fail_at_next(msg::kControlCharacter));
    if (c >= 0x80) {
      // One UTF-8 sequence: lead byte, then continuation bytes within the ranges that exclude
      // overlong forms, surrogates and code points beyond U+10FFFF.
      std::size_t len = 0;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return std::unexpected(fail_at_next(msg::kInvalidCodePoint));
      }
      ++pos_;
      for (std::size_t k = 1; k < len; ++k) {
        if (at_end()) return std::unexpected(error(msg::kEofString));
        const auto b = cur();
        if (b < lo || b > hi) return std::unexpected(fail_at_next(msg::kInvalidCodePoint));
        // Only the first continuation byte has a narrowed range; the later ones take the full 80
        // to BF.
        lo = 0x80;
        hi = 0xBF;
        ++pos_;
      }
      continue;
    }
    // A backslash escape: the text so far moves to the scratch buffer.
    if (!escaped) {
      // Cleared only at the first escape of a string, which is the moment when earlier views into
      // scratch_ stop being valid.
      scratch_.clear();
      escaped = true;
    }
    scratch_.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (at_end()) return std::unexpected(error(msg::kEofString));
    const auto e = cur();
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(static_cast<char>(e));
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [this]() -> JsonResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(error(msg::kEofString));
            const int h = hex_value(cur());
            if (h < 0) return std::unexpected(fail_at_next(msg::kInvalidEscape));
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp).error());
        // A low surrogate cannot come first. The four digits are already consumed, so error()
        // points at the last of them.
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::unexpected(error(msg::kInvalidCodePoint));
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (at_end()) return std::unexpected(error(msg::kEofString));
            return std::unexpected(error(msg::kInvalidCodePoint));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low).error());
          if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error(msg::kInvalidCodePoint));
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(scratch_, *cp);
        break;
      }
      default:
        // The cursor has already passed the escape character, so error() is right here where
        // fail_at_next would point one byte too far.
        return std::unexpected(error(msg::kInvalidEscape));
    }
    // The next run of literal text begins after the escape.
    run = pos_;
  }
}

// Checks the JSON grammar while gathering the integer part in `mag`, then picks the
// representation: PosInt, NegInt, or Float for a fraction, an exponent or an integer that does not
// fit. Only the last case converts the literal a second time.
JsonResult<Number> Reader::parse_number() {
  const std::size_t start = pos_;
  const bool neg = cur() == '-';
  if (neg) ++pos_;
  if (at_end()) return std::unexpected(error(msg::kEofValue));
  std::uint64_t mag = 0;
  bool overflow = false;
  if (cur() == '0') {
    ++pos_;
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails at the 1.
    if (!at_end() && is_digit(cur())) return std::unexpected(fail_at_next(msg::kInvalidNumber));
  } else if (is_digit(cur())) {
    // Nineteen digits always fit in 64 bits; only a longer literal needs the overflow check.
    const char* const p = text_.data();
    const std::size_t size = text_.size();
    const std::size_t digits = pos_;
    std::size_t at = pos_;
    // A block is taken only if at most 11 digits precede it, so blocks never push the count beyond
    // 19. In practice two blocks cover 16 digits and the loop below takes the rest.
    while (size - at >= 8 && at - digits <= 19 - 8) {
      const std::uint64_t w = load_word(p + at);
      if (!all_digits(w)) break;
      mag = mag * 100000000 + eight_digits_value(w);
      at += 8;
    }
    for (; at < size && is_digit(static_cast<unsigned char>(p[at])); ++at) {
      const unsigned d = static_cast<unsigned char>(p[at]) - '0';
      if (at - digits < 19) {
        mag = mag * 10 + d;
      } else if (!overflow && mag <= (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        mag = mag * 10 + d;
      } else {
        overflow = true;
      }
    }
    pos_ = at;
  } else {
    return std::unexpected(fail_at_next(msg::kInvalidNumber));
  }
  bool is_float = false;
  if (!at_end() && cur() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(cur())) return std::unexpected(fail_at_next(msg::kInvalidNumber));
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return std::unexpected(error(msg::kEofValue));
    if (!is_digit(cur())) return std::unexpected(fail_at_next(msg::kInvalidNumber));
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  Number n;
  if (!is_float && !overflow) {
    constexpr std::uint64_t kNegLimit = std::uint64_t{1} << 63;
    if (!neg) {
      n.type = Number::Type::PosInt;
      n.u = mag;
      return n;
    }
    if (mag <= kNegLimit) {
      n.type = Number::Type::NegInt;
      // The magnitude 2^63 has no positive signed counterpart, so negating it would overflow; the
      // minimum is given directly.
      n.i = mag == kNegLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
      return n;
    }
  }
  const std::string_view lit = text_.substr(start, pos_ - start);
  n.type = Number::Type::Float;
  // The literal's form was checked above, so what can still go wrong is its range.
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), n.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (!literal_is_tiny(lit)) return std::unexpected(error(msg::kNumberOutOfRange));
    // from_chars leaves its output untouched when out of range, so the zero has to be stored here,
    // keeping the literal's sign: -1e-400 becomes -0.0.
    n.f = neg ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(n.f)) {
    return std::unexpected(error(msg::kNumberOutOfRange));
  }
  return n;
}

// Moves the cursor to the first byte that needs attention (a quote, backslash, control or
// non-ASCII byte) or to the end of the text. Words are loaded only while eight bytes remain; the
// tail goes byte by byte.
void Reader::skip_plain_text() {
  const char* const p = text_.data();
  const std::size_t size = text_.size();
  std::size_t at = pos_;
  while (size - at >= 8) {
    const unsigned k = first_non_plain_byte(load_word(p + at));
    at += k;
    if (k < 8) {
      pos_ = at;
      return;
    }
  }
  while (at < size && is_plain_byte(static_cast<unsigned char>(p[at]))) ++at;
  pos_ = at;
}

// Returns a value from 0 to 255 with the cursor on the ',' or ']' after it, or -1 with the cursor
// unmoved, so the caller can retry with the general reader.
int Reader::take_plain_byte() {
  // Only a literal that a ',' or ']' ends is taken here: anything else (whitespace included) is
  // the general reader's case, as are larger numbers, floats and syntax failures.
  const std::size_t left = text_.size() - pos_;
  const auto* const p = reinterpret_cast<const unsigned char*>(text_.data() + pos_);
  const auto ends = [](unsigned char c) { return c == ',' || c == ']'; };
  if (left < 2) return -1;
  // Unsigned subtraction wraps bytes below '0' to large numbers, so one comparison rejects both
  // sides.
  const unsigned d0 = p[0] - unsigned{'0'};
  if (d0 > 9) return -1;
  if (ends(p[1])) {
    pos_ += 1;
    return static_cast<int>(d0);
  }
  const unsigned d1 = p[1] - unsigned{'0'};
  // A zero followed by more is left to the general reader, which refuses "07". The length test
  // comes last but before p[2] is read.
  if (d0 == 0 || d1 > 9 || left < 3) return -1;
  if (ends(p[2])) {
    pos_ += 2;
    return static_cast<int>(d0 * 10 + d1);
  }
  const unsigned d2 = p[2] - unsigned{'0'};
  const unsigned v = d0 * 100 + d1 * 10 + d2;
  // Takes "255," but not "256,", and p[3] is read only once `left` shows it exists.
  if (d2 > 9 || v > 255 || left < 4 || !ends(p[3])) return -1;
  pos_ += 3;
  return static_cast<int>(v);
}

// Reads an array of integers from 0 to 255. `out` is replaced only once an array has begun; if a
// later element fails, it holds the elements read before the failure.
Status Reader::read_bytes(Bytes& out) {
  if (auto st = begin_array(); !st) return st;
  out.clear();
  // Elements gather here and reach `out` in a few appends rather than one growth per element.
  std::array<std::uint8_t, 64> buf;
  std::size_t held = 0;
  const auto flush = [&] {
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(held));
    held = 0;
  };
  while (true) {
    auto more = next_element();
    if (!more) {
      flush();
      return std::unexpected(std::move(more).error());
    }
    if (!*more) break;
    int v = take_plain_byte();
    if (v < 0) {
      // Spaced-out elements, such as in "[1, 2 ]", come here, as do the invalid ones, for which
      // this read supplies the error.
      auto any = read_int<std::uint8_t>();
      if (!any) {
        flush();
        return std::unexpected(std::move(any).error());
      }
      v = *any;
    }
    if (held == buf.size()) flush();
    buf[held++] = static_cast<std::uint8_t>(v);
    // A compact run "1,2,3" goes on here; at anything else the comma is next_element's again.
    while (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      v = take_plain_byte();
      if (v < 0) {
        // Gives the comma back, because next_element expects one before every element but the
        // first and is also the one to report "[1,]".
        --pos_;
        break;
      }
      if (held == buf.size()) flush();
      buf[held++] = static_cast<std::uint8_t>(v);
    }
  }
  flush();
  return {};
}

// On failure `out` keeps its old value, since read_string assigns only after a complete parse.
Status read_json(Reader& r, std::string& out) {
  return r.read_string(out);
}

// Unlike the other overloads, a failure partway leaves the elements read so far in `out`.
Status read_json(Reader& r, Bytes& out) {
  return r.read_bytes(out);
}

Status read_json(Reader& r, bool& out) {
  auto v = r.read_bool();
  if (!v) return std::unexpected(std::move(v).error());
  out = *v;
  return {};
}

Status read_json(Reader& r, double& out) {
  auto v = r.read_f64();
  if (!v) return std::unexpected(std::move(v).error());
  out = *v;
  return {};
}

}  // namespace tarvok::json
