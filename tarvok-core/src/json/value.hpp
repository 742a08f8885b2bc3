#pragma once
// json::Value: a small buffered JSON tree for the few places that must hold a document whole
// (metadata the engine edits, values whose shape is known only after reading them).
//
// Objects keep one member per key in ascending byte order of the keys; reading a key twice keeps
// the last value. Writing therefore gives members in sorted order. Numbers keep the reader's
// classification (unsigned, negative or floating point).
//
//   auto v = json::parse_value(metadata_text);       // JsonResult<Value>
//   if (v && v->is_object()) v->as_object()->set("__origin_job_id", json::Value("j1"));
//   std::string text = json::to_json(*v);
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tarvok::json {

class Value;

class Object {
 public:
  using Member = std::pair<std::string, Value>;

  // Inserts or replaces the member `key`.
  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool erase(std::string_view key);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;  // sorted by key
};

using Array = std::vector<Value>;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) {
        v_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(v);
  }
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}
  explicit Value(const Number& n);

  Kind kind() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // The held value, or nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // An integer of either range, converted when it fits; nullopt otherwise.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<Number> as_number() const;
  // Any number as a double.
  std::optional<double> as_f64() const;

  // A member of an object value; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

inline bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

// Reads any value at the reader's position.
Status read_json(Reader& r, Value& out);
void write_json(Writer& w, const Value& v);

// Reads a buffered value with `read(Reader&)` as the reader would read it from text; failures
// carry no position, since they concern the value rather than a place in the caller's text.
// (Objects were already reduced to one member per key, in key order.)
template <class F>
auto read_buffered(const Value& v, F&& read) -> decltype(read(std::declval<Reader&>()));

// A document holding exactly one JSON value.
JsonResult<Value> parse_value(std::string_view text);
std::string to_json(const Value& v);

template <class F>
auto read_buffered(const Value& v, F&& read) -> decltype(read(std::declval<Reader&>())) {
  const std::string text = to_json(v);
  Reader r(text, false);
  return read(r);
}

}  // namespace tarvok::json
