// PostgreSQL binary forms and type oids of the bind types.
#include "storage/sql/bind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvok::sql {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Compares the PostgreSQL wire form of each bind type with its exact bytes, and the debug text of
// binds with its exact wording. bytes_of turns the encoder's string result into unsigned bytes, so
// that values above 127 compare and print as plain numbers.
Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(PgBinaryValue, Table) {
  struct Case {
    const char* name;
    Bind bind;
    std::uint32_t oid;
    Bytes want;
  };
  // The oid comes from the type alone, so a null int8 still has oid 20. Integers go highest byte
  // first: -2 as int4 is ff ff ff fe. Each array element carries its own length, so the empty
  // string in the text array is a length of 0 with no bytes after it.
  const Case cases[] = {
      {"text is its UTF-8 bytes", {BindType::Text, std::string("h\xc3\xa9")}, 25, {'h', 0xc3, 0xa9}},
      {"bytea is raw", {BindType::Bytes, Bytes{0, 255}}, 17, {0, 255}},
      {"int4 big-endian", {BindType::Int4, std::int32_t{-2}}, 23, {0xff, 0xff, 0xff, 0xfe}},
      {"int8 big-endian", {BindType::Int8, std::int64_t{0x0102030405060708}}, 20, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"bool", {BindType::Bool, true}, 16, {1}},
      {"float8 IEEE bits", {BindType::Double, 1.0}, 701, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"null has no bytes", {BindType::Int8, {}}, 20, {}},
      {"text array",
       {BindType::TextList, std::vector<std::string>{"ab", ""}},
       1009,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}},
      {"int4 array", {BindType::Int4List, std::vector<std::int32_t>{5}}, 1007, {0, 0,  0, 1, 0, 0, 0, 0, 0, 0,
                                                                                0, 23, 0, 0, 0, 1, 0, 0, 0, 1,
                                                                                0, 0,  0, 4, 0, 0, 0, 5}},
      {"empty array has no dimension",
       {BindType::TextList, std::vector<std::string>{}},
       1009,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pg_type_oid(c.bind.type), c.oid);
    EXPECT_EQ(bytes_of(pg_binary_value(c.bind)), c.want);
  }
}

TEST(DebugBinds, ShowsTypesValuesAndNulls) {
  const std::vector<Bind> binds = {{BindType::Text, std::string("it's")},
                                   {BindType::Int4, {}},
                                   {BindType::Int4List, std::vector<std::int32_t>{1, 2}},
                                   {BindType::Bytes, std::vector<std::uint8_t>{0xab}}};
  // The quote inside the text is doubled as in an SQL literal, and the null keeps its type so that
  // the log still shows what was bound.
  EXPECT_EQ(debug_binds(binds), "[text 'it''s', NULL::int4, int4[] {1, 2}, bytea '\\xab']");
}

}  // namespace
}  // namespace tarvok::sql
