#pragma once
// The keyset cursor of every cursor listing: the row's sort time in milliseconds, a colon and the
// row's id ("1700000000000:0190..."). A cursor is a position, not a reference: it stays valid
// after its row is gone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

struct ListCursor {
  std::int64_t at = 0;
  std::string id;

  friend bool operator==(const ListCursor&, const ListCursor&) = default;
};

// Split at the first colon: before it an optional single sign and one or more ASCII digits forming
// a non-negative signed 64-bit value ("-0" is 0), after it a non-empty id (colons allowed).
// None for any other text.
std::optional<ListCursor> parse_list_cursor(std::string_view cursor);

// "invalid cursor: " followed by the cursor exactly as given.
std::string invalid_cursor_message(std::string_view cursor);

// The cursor text of a row.
std::string format_list_cursor(std::int64_t at, std::string_view id);

}  // namespace tarvok
