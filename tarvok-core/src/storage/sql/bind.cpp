/*
 * Turns typed binds into what PostgreSQL takes as binary parameters, and into readable text for
 * diagnostics. The binary side pairs an oid, chosen from the bind's type, with bytes, chosen from
 * the alternative its value holds; the two must agree, since nothing here compares them. Integers,
 * doubles and array headers all go through the same big-endian writers, and both array encoders
 * share one header.
 */
#include "storage/sql/bind.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cstring>

#include "util/overloaded.hpp"

namespace tarvok::sql {

namespace {

// Most significant byte first, whatever the host's byte order: 258 is appended as 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The high half goes first to keep network order across all eight bytes.
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

// One-dimensional array: ndim, has-null flag, element oid, then (length, lower bound 1) and each
// element as (byte length, bytes). An empty array is sent with ndim 0 and no dimension, as the
// server itself writes '{}'.
void put_array_header(std::string& out, std::size_t count, bool has_null, std::uint32_t element_oid) {
  put_u32(out, count == 0 ? 0 : 1);
  put_u32(out, has_null ? 1 : 0);
  put_u32(out, element_oid);
  if (count == 0) return;
  put_u32(out, static_cast<std::uint32_t>(count));
  put_u32(out, 1);
}

// `encode` must append the element's byte length before its bytes. The has-null flag is fixed to
// false because a list bind cannot hold NULL elements. The int4 list {7} takes 28 bytes: a 20-byte
// header, the length 4 and the value 7.
template <class T, class Encode>
std::string encode_array(const std::vector<T>& items, std::uint32_t element_oid, Encode encode) {
  std::string out;
  put_array_header(out, items.size(), false, element_oid);
  for (const T& item : items) encode(out, item);
  return out;
}

// Doubles each single quote as SQL literals do, so a'b becomes 'a''b'. Serves the debug text only;
// bound values are sent unquoted.
std::string quote_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// The switch has no default label, so a compiler can warn when a new BindType lacks a name. The
// final return covers values outside the enumerators.
std::string_view type_name(BindType type) {
  switch (type) {
    case BindType::Text:
      return "text";
    case BindType::Bytes:
      return "bytea";
    case BindType::Int4:
      return "int4";
    case BindType::Int8:
      return "int8";
    case BindType::Bool:
      return "bool";
    case BindType::Double:
      return "float8";
    case BindType::TextList:
      return "text[]";
    case BindType::Int4List:
      return "int4[]";
  }
  return "text";
}

}  // namespace

// These are PostgreSQL's fixed built-in oids. An array has an oid of its own, distinct from the
// element oid that goes inside its header: a text list is announced as 1009 and carries 25.
std::uint32_t pg_type_oid(BindType type) {
  switch (type) {
    case BindType::Text:
      return 25;
    case BindType::Bytes:
      return 17;
    case BindType::Int4:
      return 23;
    case BindType::Int8:
      return 20;
    case BindType::Bool:
      return 16;
    case BindType::Double:
      return 701;
    case BindType::TextList:
      return 1009;
    case BindType::Int4List:
      return 1007;
  }
  return 25;
}

// Dispatches on the held alternative and does not look at `bind.type`: an int32 under Int8 would
// yield four bytes for an eight-byte type. NULL and empty text both give an empty string, so the
// caller has to ask is_null() to tell them apart.
std::string pg_binary_value(const Bind& bind) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](const std::string& s) { return s; },
                        [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); },
                        [](std::int32_t v) {
                          std::string out;
                          put_u32(out, static_cast<std::uint32_t>(v));
                          return out;
                        },
                        [](std::int64_t v) {
                          std::string out;
                          put_u64(out, static_cast<std::uint64_t>(v));
                          return out;
                        },
                        [](bool v) { return std::string(1, v ? '\x01' : '\x00'); },
                        [](double v) {
                          std::string out;
                          // The bit pattern is sent, not a converted number: 1.0 goes out as 3F F0
                          // followed by six zero bytes.
                          put_u64(out, std::bit_cast<std::uint64_t>(v));
                          return out;
                        },
                        [](const std::vector<std::string>& items) {
                          return encode_array(items, pg_type_oid(BindType::Text),
                                              [](std::string& out, const std::string& s) {
                                                put_u32(out, static_cast<std::uint32_t>(s.size()));
                                                out.insert(out.end(), s.begin(), s.end());
                                              });
                        },
                        [](const std::vector<std::int32_t>& items) {
                          return encode_array(items, pg_type_oid(BindType::Int4), [](std::string& out, std::int32_t v) {
                            put_u32(out, 4);
                            put_u32(out, static_cast<std::uint32_t>(v));
                          });
                        },
                    },
                    bind.value);
}

std::string pg_binary_array(std::uint32_t element_oid, std::span<const std::optional<std::string>> elements) {
  bool has_null = false;
  // The flag stands in the header ahead of the elements, so they are scanned once before anything
  // is written.
  for (const auto& e : elements) has_null = has_null || !e;
  std::string out;
  put_array_header(out, elements.size(), has_null, element_oid);
  for (const auto& e : elements) {
    if (!e) {
      // A NULL element is its length word alone; an empty string is length 0, so the two stay
      // distinct.
      put_u32(out, 0xFFFFFFFFu);  // length -1: NULL
      continue;
    }
    put_u32(out, static_cast<std::uint32_t>(e->size()));
    out += *e;
  }
  return out;
}

// NULL is handled first because only the type is left to show, as in NULL::int4.
std::string debug_bind(const Bind& bind) {
  if (bind.is_null()) return fmt::format("NULL::{}", type_name(bind.type));
  std::string value = std::visit(
      Overloaded{
          [](std::monostate) { return std::string(); },
          [](const std::string& s) { return quote_text(s); },
          [](const std::vector<std::uint8_t>& b) {
            // Hex form with two digits per byte: the bytes 10 and 255 print as bytea '\x0aff'.
            std::string out = "'\\x";
            for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
            return out + "'";
          },
          [](std::int32_t v) { return fmt::format("{}", v); },
          [](std::int64_t v) { return fmt::format("{}", v); },
          [](bool v) { return std::string(v ? "true" : "false"); },
          [](double v) { return fmt::format("{}", v); },
          [](const std::vector<std::string>& items) {
            std::string out = "{";
            for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote_text(items[i]);
            return out + "}";
          },
          [](const std::vector<std::int32_t>& items) { return fmt::format("{{{}}}", fmt::join(items, ", ")); },
      },
      bind.value);
  return fmt::format("{} {}", type_name(bind.type), value);
}

// Keeps placeholder order, for example [int8 42, text 'a']; no binds give [].
std::string debug_binds(std::span<const Bind> binds) {
  std::string out = "[";
  for (std::size_t i = 0; i < binds.size(); ++i) {
    if (i) out += ", ";
    out += debug_bind(binds[i]);
  }
  return out + "]";
}

}  // namespace tarvok::sql
