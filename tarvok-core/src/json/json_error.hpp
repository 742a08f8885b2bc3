#pragma once
// JsonError: a failure of the JSON reader or writer, and the builders of its standard messages.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvok {

// `line` and `column` are present when the failure has a position in the text (see json/reader.hpp
// for how they are counted). Failures found in an already buffered value carry none.
struct JsonError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // The message, then " at line L column C" when positioned.
  std::string display() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

namespace json {

using Status = std::expected<void, JsonError>;
template <class T>
using JsonResult = std::expected<T, JsonError>;

// The texts of the reader's syntax failures, fixed once for every record of the system.
namespace msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListComma = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectComma = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidLiteral = "invalid literal";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// What a reader found where it expected something else: the first half of
// "invalid type: {found}, expected {what}" and "invalid value: {found}, expected {what}".
// Wording: string "text" (JSON-escaped), integer `5`, floating point `1.5`, boolean `true`, null,
// sequence, map.
std::string found_string(std::string_view s);
std::string found_integer(std::int64_t v);
std::string found_unsigned(std::uint64_t v);
std::string found_float(double v);
std::string found_boolean(bool v);
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

// A list of names as expectations show it: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

// The record-level messages, without position.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

// "struct Name with N elements" (1 element, singular).
std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace json
}  // namespace tarvok
