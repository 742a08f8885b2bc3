/*
 * Each helper pairs a C++ value with the matching BindType tag, and a null is written as a tag
 * without a value.
 */
#pragma once
// Short constructors of expected binds for golden tables: T("a"), I8(5), Null(BindType::Text) ...
#include <cstdint>
#include <string>
#include <vector>

#include "storage/sql/bind.hpp"

namespace tarvok::testing::binds {

using sql::Bind;
using sql::BindType;

inline Bind T(std::string v) {
  return Bind{BindType::Text, std::move(v)};
}
// The tag is what sets this apart from I8: I4(5) and I8(5) hold the same number as different
// column types.
inline Bind I4(std::int32_t v) {
  return Bind{BindType::Int4, v};
}
inline Bind I8(std::int64_t v) {
  return Bind{BindType::Int8, v};
}
inline Bind B(bool v) {
  return Bind{BindType::Bool, v};
}
inline Bind F8(double v) {
  return Bind{BindType::Double, v};
}
inline Bind By(std::vector<std::uint8_t> v) {
  return Bind{BindType::Bytes, std::move(v)};
}
inline Bind TL(std::vector<std::string> v) {
  return Bind{BindType::TextList, std::move(v)};
}
// The type must be given because an empty value cannot show which kind of null is meant.
inline Bind Null(BindType t) {
  return Bind{t, {}};
}

}  // namespace tarvok::testing::binds
