#pragma once
// One-pass JSON writer into a growing buffer, commas placed automatically. Compact by default (no
// whitespace); Layout::Pretty puts each member or element of a non-empty container on a line of its
// own, two spaces deeper than the bracket's line, the closing bracket back on the bracket's
// indentation, ": " between key and value; an empty container stays "[]" or "{}", and no newline
// follows the last bracket. Both layouts share the string and float texts below.
//
//   json::Writer w;                       // 128 bytes reserved, compact
//   w.begin_object();
//   w.field("id", job.id);                // key + value through write_json
//   w.key("payload"); w.bytes(job.payload);
//   w.end_object();
//   std::string doc = w.take();
//
// Strings: `"` and `\` get a backslash; 0x08 0x09 0x0A 0x0C 0x0D are \b \t \n \f \r; other bytes
// below 0x20 are \u00xx (lower-case hex); everything else, 0x7F and non-ASCII included, is copied.
// Floats: the shortest text that reads back to the same double; a whole number keeps ".0" (1.0,
// 1.0e+20); a value that is not finite is written as null.
// Types gain a JSON form by an overload `void write_json(json::Writer&, const T&)` found by ADL.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

using Bytes = std::vector<std::uint8_t>;

namespace json {

enum class Layout : std::uint8_t { Compact, Pretty };

// The float text of the writer (without the null for non-finite values).
std::string format_f64(double v);

// Appends `s` as a JSON string literal (quotes included) to `out`.
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::size_t capacity = 128) { out_.reserve(capacity); }
  explicit Writer(Layout layout, std::size_t capacity = 128) : pretty_(layout == Layout::Pretty) {
    out_.reserve(capacity);
  }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // A member's key and ":"; the member's value is written next.
  void key(std::string_view k);

  void null() { raw_value("null"); }
  void boolean(bool v) { raw_value(v ? "true" : "false"); }
  void string(std::string_view v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  // Bytes as an array of decimal byte values: [1,2,255]; empty is [].
  void bytes(std::span<const std::uint8_t> v);
  // A value that is already JSON text, copied as it stands (in either layout).
  void raw_value(std::string_view json);

  template <class T>
  void field(std::string_view k, const T& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Before a key or a value.
  void separate() {
    if (need_comma_) out_.push_back(',');
    if (pretty_) {
      if (after_key_) {
        after_key_ = false;
      } else if (depth_ > 0) {
        new_line();
      }
    }
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    need_comma_ = false;
    ++depth_;
  }
  void close(char c) {
    --depth_;
    // need_comma_ still tells whether this level holds anything: an empty one closes on its line.
    if (pretty_ && need_comma_) new_line();
    out_.push_back(c);
    need_comma_ = true;
  }
  void new_line() {
    out_.push_back('\n');
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }

  std::string out_;
  bool pretty_ = false;
  bool need_comma_ = false;  // a value was written at this level, so the next one needs ","
  bool after_key_ = false;   // pretty: a key was written, its value stays on the key's line
  int depth_ = 0;            // open containers
};

inline void write_json(Writer& w, std::string_view v) {
  w.string(v);
}
inline void write_json(Writer& w, const std::string& v) {
  w.string(v);
}
inline void write_json(Writer& w, const char* v) {
  w.string(v);
}
inline void write_json(Writer& w, bool v) {
  w.boolean(v);
}
template <std::signed_integral T>
void write_json(Writer& w, T v) {
  w.integer(v);
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write_json(Writer& w, T v) {
  w.unsigned_integer(v);
}
inline void write_json(Writer& w, double v) {
  w.number(v);
}
inline void write_json(Writer& w, const Bytes& v) {
  w.bytes(v);
}
template <class T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}

template <class T>
void Writer::field(std::string_view k, const T& v) {
  key(k);
  write_json(*this, v);
}

}  // namespace json
}  // namespace tarvok
