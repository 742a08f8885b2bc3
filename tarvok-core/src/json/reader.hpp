#pragma once
// One-pass JSON reader: pulls values straight out of the text into the caller's fields, with the
// exact failure texts of json_error.hpp.
//
//   json::Reader r(text);
//   TRY(r.begin_object());
//   while (auto key = TRY(r.next_key())) {      // nullopt at "}"
//     if (*key == "id") TRY(read_json(r, id)); else TRY(r.skip_value());
//   }
//   TRY(r.finish());                            // only whitespace may follow
//
// Most records never touch this level: json/record.hpp reads and writes a whole record from a
// field table. Types gain a JSON form by an overload `json::Status read_json(json::Reader&, T&)`
// found by ADL.
//
// Positions: every failure carries the line and column of the last byte the reader had consumed
// when it noticed the failure: the offending byte of a syntax failure, the last byte of a value of
// the wrong type, the "}" or "]" that ends a record with a field missing, the ":" after a repeated
// key, the last byte of the text for a premature end. Lines count from 1 (a line feed starts a new
// line); columns count bytes, not characters, from 1 within the line, so column 0 means nothing of
// that line was consumed yet (as for an empty text: line 1 column 0).
//
// Nesting: arrays and objects 128 levels deep (skipped values included) fail with
// "recursion limit exceeded"; 127 levels are read.
//
// Numbers: an integer literal within the signed or the unsigned 64-bit range reads as an integer;
// a literal with a fraction or an exponent, or beyond both ranges, reads as floating point, so an
// integer field refuses it as a wrong type.
//
// Strings must be valid UTF-8 after unescaping; string views returned by the reader stay valid
// until its next call. After a failure the reader is spent: report the failure, read no further.
#include <bitset>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_error.hpp"
#include "json/writer.hpp"

namespace tarvok::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number token as read: an integer of one of the two 64-bit ranges, or floating point.
struct Number {
  enum class Type : std::uint8_t { PosInt, NegInt, Float } type = Type::PosInt;
  std::uint64_t u = 0;  // PosInt
  std::int64_t i = 0;   // NegInt (always < 0, except "-0")
  double f = 0;         // Float

  // "integer `5`" or "floating point `1.5`".
  std::string describe() const;
};

inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // With `positioned` false, failures carry no line and column (for text that is not the
  // caller's document, such as a buffered value written out again).
  Reader(std::string_view text, bool positioned) : text_(text), positioned_(positioned) {}

  // Kind of the next value (whitespace skipped, nothing consumed).
  JsonResult<Kind> peek();

  // Scalars. `expected` names the wanted type in a wrong-type failure.
  Status read_null(std::string_view expected = "null");
  // Consumes a null and answers true, or consumes nothing and answers false.
  JsonResult<bool> take_null();
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  JsonResult<Number> read_number(std::string_view expected = "f64");
  JsonResult<double> read_f64(std::string_view expected = "f64");
  // An integer in [min, max]: out of range is an invalid value, floating point a wrong type.
  JsonResult<std::int64_t> read_i64_in(std::int64_t min, std::int64_t max, std::string_view expected);
  JsonResult<std::uint64_t> read_u64_in(std::uint64_t max, std::string_view expected);
  template <std::integral T>
  JsonResult<T> read_int();
  JsonResult<std::string_view> read_string_view(std::string_view expected = "a string");
  Status read_string(std::string& out, std::string_view expected = "a string");
  // An array of byte values into `out`, exactly as read_json reads any std::vector<std::uint8_t>
  // ("expected a sequence", elements "expected u8"); on failure `out` holds the elements read.
  Status read_bytes(Bytes& out);

  // Arrays: begin_array, then next_element() before each element (false at "]").
  Status begin_array(std::string_view expected = "a sequence");
  JsonResult<bool> next_element();
  // Ends an array whose wanted elements were all read: "]" must follow; further elements fail
  // with "trailing characters" ("trailing comma" when only a comma is left).
  Status end_array();

  // Objects: begin_object, then next_key() until it answers nullopt at "}". The key's value must
  // be read or skipped before the next call.
  Status begin_object(std::string_view expected = "a map");
  JsonResult<std::optional<std::string_view>> next_key();
  // next_key() where the key `likely` is expected: the same answer, found by comparing bytes when
  // the text holds `"likely":` right there, in which case the answer is `likely` itself (so a
  // caller may tell a match by its address). `likely` must be plain text: printable ASCII without
  // '"' or '\\'.
  JsonResult<std::optional<std::string_view>> next_key(std::string_view likely);

  // Reads any well-formed value and discards it.
  Status skip_value();

  // After the document: only whitespace may follow ("trailing characters").
  Status finish();

  // A failure at the current position, with the given message.
  JsonError error(std::string_view message) const;
  // "invalid type: {what is next}, expected {expected}", consuming the offending scalar (so the
  // position is its last byte) or the opening bracket of a container. A malformed value gives its
  // syntax failure instead.
  JsonError invalid_type(std::string_view expected);

  // Consumes the next byte (the offending one) and fails there with `message`.
  JsonError fail_at_next(std::string_view message);

  std::size_t offset() const { return pos_; }
  // The whole text being read; with offset(), lets a caller keep the source of a value it skipped.
  std::string_view text() const { return text_; }
  int depth() const { return depth_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(text_[pos_]); }
  void skip_ws() {
    while (!at_end()) {
      const auto c = cur();
      if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
      ++pos_;
    }
  }
  // Whether a value of `kind` starts at the next byte (whitespace skipped, nothing consumed).
  bool next_is(Kind kind);
  Status enter();
  // Consumes `word` (null, true, false), or fails at its first differing byte or at the end.
  Status literal(std::string_view word) {
    if (text_.size() - pos_ >= word.size() && std::memcmp(text_.data() + pos_, word.data(), word.size()) == 0) {
      pos_ += word.size();
      return {};
    }
    return literal_slow(word);
  }
  Status literal_slow(std::string_view word);
  JsonResult<std::string_view> parse_string();  // at the opening quote
  // The string from its first byte `start`, past a byte that is not plain text.
  JsonResult<std::string_view> parse_string_rest(std::size_t start);
  // Moves to the next byte of string text that is not plain: '"', '\\', a control byte, a byte of
  // 0x80 and above, or the end.
  void skip_plain_text();
  // A byte value written plainly at the current position ("0", or 1 to 3 digits up to 255 without
  // a leading zero) and ended by ',' or ']', consumed; -1, consuming nothing, otherwise.
  int take_plain_byte();
  JsonResult<Number> parse_number();
  Status skip_container();

  std::string_view text_;
  bool positioned_ = true;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::bitset<kMaxDepth + 1> first_;  // per open level: no element/member read yet
  std::string scratch_;               // unescaped string text
};

// Expectation names of the integer types: i8 ... u64.
template <std::integral T>
constexpr std::string_view int_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <std::integral T>
JsonResult<T> Reader::read_int() {
  if constexpr (std::is_signed_v<T>) {
    auto v = read_i64_in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_type_name<T>());
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  } else {
    auto v = read_u64_in(std::numeric_limits<T>::max(), int_type_name<T>());
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  }
}

// The built-in field types.
Status read_json(Reader& r, std::string& out);
Status read_json(Reader& r, Bytes& out);
Status read_json(Reader& r, bool& out);
Status read_json(Reader& r, double& out);
template <std::integral T>
requires(!std::same_as<T, bool>) Status read_json(Reader& r, T& out) {
  auto v = r.read_int<T>();
  if (!v) return std::unexpected(std::move(v).error());
  out = *v;
  return {};
}
template <class T>
Status read_json(Reader& r, std::optional<T>& out) {
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = read_json(r, v); !st) return st;
  out = std::move(v);
  return {};
}
// Arrays, byte strings among them ("expected a sequence"; elements "expected u8").
template <class T>
Status read_json(Reader& r, std::vector<T>& out) {
  if (auto st = r.begin_array(); !st) return st;
  out.clear();
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return {};
    T v{};
    if (auto st = read_json(r, v); !st) return st;
    out.push_back(std::move(v));
  }
}

// A document holding exactly one value of T (read with read_json), whitespace around it allowed.
template <class T>
JsonResult<T> decode(std::string_view text) {
  Reader r(text);
  T v{};
  if (auto st = read_json(r, v); !st) return std::unexpected(std::move(st).error());
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st).error());
  return v;
}

}  // namespace tarvok::json
