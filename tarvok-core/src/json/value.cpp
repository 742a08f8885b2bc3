/*
 * Builds, edits and writes the buffered JSON tree. Reading recurses through the reader, gathering
 * containers in locals and moving them into the result once they are complete; writing walks the
 * tree the same way. Lookups and edits of an object share one binary search, so they rely on its
 * members staying sorted with unique keys.
 */
#include "json/value.hpp"

#include <algorithm>

namespace tarvok::json {

namespace {

// Finds the first member whose key is not less than the wanted one, which is also where a new key
// belongs. Keys compare as unsigned bytes, so "Z" sorts before "a". A caller must still check for
// the end and for equality.
auto lower(const std::vector<Object::Member>& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Object::Member& a, std::string_view k) { return std::string_view(a.first) < k; });
}

}  // namespace

void Object::set(std::string key, Value value) {
  auto it = lower(members_, key);
  if (it != members_.end() && it->first == key) {
    // The search yields a const iterator, so its offset is used to reach the writable member.
    members_[static_cast<std::size_t>(it - members_.begin())].second = std::move(value);
    return;
  }
  // Inserting at the lower bound keeps the order: adding "b" to "a", "c" goes to offset 1. Later
  // members shift and storage may move, so pointers obtained earlier from find must not be kept
  // across this.
  members_.insert(members_.begin() + (it - members_.cbegin()), Member(std::move(key), std::move(value)));
}

const Value* Object::find(std::string_view key) const {
  auto it = lower(members_, key);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  // Casting const away is sound because this overload runs only on a non-const object.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

bool Object::erase(std::string_view key) {
  auto it = lower(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(members_.begin() + (it - members_.cbegin()));
  return true;
}

Value::Value(const Number& n) {
  switch (n.type) {
    case Number::Type::PosInt:
      v_ = n.u;
      break;
    case Number::Type::NegInt:
      v_ = n.i;
      break;
    case Number::Type::Float:
      v_ = n.f;
      break;
  }
}

Kind Value::kind() const {
  // The case numbers are positions in the variant's type list, so reordering that list means
  // changing them too. Positions 2 to 4 are the unsigned, signed and double forms.
  switch (v_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
    case 3:
    case 4:
      return Kind::Number;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // 9223372036854775807 converts, while 9223372036854775808 gives nullopt instead of wrapping to
    // a negative number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  // The reader classes "-0" as a negative integer, so a signed zero can occur here and still reads
  // as 0. Other signed values have no unsigned form.
  if (const auto* i = std::get_if<std::int64_t>(&v_); i && *i == 0) return 0;
  return std::nullopt;
}

std::optional<Number> Value::as_number() const {
  Number n;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    n.type = Number::Type::PosInt;
    n.u = *u;
  } else if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    n.type = Number::Type::NegInt;
    n.i = *i;
  } else if (const auto* d = std::get_if<double>(&v_)) {
    n.type = Number::Type::Float;
    n.f = *d;
  } else {
    return std::nullopt;
  }
  return n;
}

std::optional<double> Value::as_f64() const {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const auto* o = as_object();
  return o == nullptr ? nullptr : o->find(key);
}

// Assigns the result only after the whole value was read, so on failure the caller's value keeps
// its former content. Nested values recurse, with the depth bounded by the reader's nesting limit.
Status read_json(Reader& r, Value& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  switch (*kind) {
    case Kind::Null: {
      if (auto st = r.read_null(); !st) return st;
      out = Value();
      return {};
    }
    case Kind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      out = Value(*b);
      return {};
    }
    case Kind::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(std::move(n).error());
      out = Value(*n);
      return {};
    }
    case Kind::String: {
      auto s = r.read_string_view();
      if (!s) return std::unexpected(std::move(s).error());
      out = Value(*s);
      return {};
    }
    case Kind::Array: {
      if (auto st = r.begin_array(); !st) return st;
      Array a;
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        Value e;
        if (auto st = read_json(r, e); !st) return st;
        a.push_back(std::move(e));
      }
      out = Value(std::move(a));
      return {};
    }
    case Kind::Object: {
      if (auto st = r.begin_object(); !st) return st;
      Object o;
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) break;
        // The key is a view that lasts only until the next reader call, so it is copied before the
        // member's value is read.
        std::string k(**key);
        Value e;
        if (auto st = read_json(r, e); !st) return st;
        // A repeated key replaces the earlier value, so {"a":1,"a":2} leaves only 2.
        o.set(std::move(k), std::move(e));
      }
      out = Value(std::move(o));
      return {};
    }
  }
  return {};
}

void write_json(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      w.null();
      return;
    case Kind::Bool:
      // The dereferences in these cases rely on kind() having matched the alternative that is
      // held.
      w.boolean(*v.as_bool());
      return;
    case Kind::Number: {
      const Number n = *v.as_number();
      // Writing by stored type keeps the full 64-bit range; going through double would lose digits
      // of large integers.
      switch (n.type) {
        case Number::Type::PosInt:
          w.unsigned_integer(n.u);
          break;
        case Number::Type::NegInt:
          w.integer(n.i);
          break;
        case Number::Type::Float:
          w.number(n.f);
          break;
      }
      return;
    }
    case Kind::String:
      w.string(*v.as_string());
      return;
    case Kind::Array:
      w.begin_array();
      for (const auto& e : *v.as_array()) write_json(w, e);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : *v.as_object()) w.field(k, e);
      w.end_object();
      return;
  }
}

JsonResult<Value> parse_value(std::string_view text) {
  return decode<Value>(text);
}

std::string to_json(const Value& v) {
  Writer w;
  write_json(w, v);
  return w.take();
}

}  // namespace tarvok::json
