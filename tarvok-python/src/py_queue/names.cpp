/*
 * Holds names, filter texts and payload sizes to fixed byte limits and turns each breach into a
 * ValueError naming the argument at fault. The readers convert a call's parameter and pass the
 * result straight to check_name, so their caller receives either a string within the rule or the
 * error. The overloads taking an index serve items of a list: they test first and hand over to the
 * plain overload only to have the message built.
 */
#include "py_queue/names.hpp"

#include <fmt/format.h>

namespace tarvok::py {

PyResult<void> check_name(std::string_view name, std::string_view argument) {
  // The NUL test runs first, so a name that is both too long and holds a NUL is reported for the
  // NUL.
  TRY(refuse_nul(name, argument));
  // The limit is inclusive and counts bytes, not characters: 1024 bytes pass, 1025 do not. This
  // test lets an empty name through.
  if (name.size() <= kMaxNameBytes) return {};
  return std::unexpected(value_error(
      fmt::format("{} is {} bytes, over the limit of {} bytes for a name", argument, name.size(), kMaxNameBytes)));
}

PyResult<void> check_name(std::string_view name, std::string_view argument, std::size_t index) {
  // The argument's name is made only for an error: batches check thousands of names.
  if (name.size() <= kMaxNameBytes && name.find('\0') == std::string_view::npos) return {};
  // Only a name that broke a rule gets here; the plain overload repeats the tests and returns the
  // error. The condition above must therefore cover each test made there, or a bad item would pass
  // in a batch.
  return check_name(name, fmt::format("{}[{}]", argument, index));
}

PyResult<std::string> name_arg(const Args& a, std::size_t i) {
  auto name = TRY(a.get<std::string>(i));
  TRY(check_name(name, a.param_name(i)));
  return name;
}

PyResult<std::string> name_arg_or(const Args& a, std::size_t i, std::string fallback) {
  auto name = TRY(a.get_or<std::string>(i, std::move(fallback)));
  // The fallback is checked like a passed value.
  TRY(check_name(name, a.param_name(i)));
  return name;
}

PyResult<std::optional<std::string>> optional_name_arg(const Args& a, std::size_t i) {
  auto name = TRY(a.get<std::optional<std::string>>(i));
  if (name) TRY(check_name(*name, a.param_name(i)));
  return name;
}

PyResult<void> check_filter_text(std::string_view text, std::string_view argument) {
  TRY(refuse_nul(text, argument));
  if (text.size() <= kMaxFilterTextBytes) return {};
  return std::unexpected(value_error(fmt::format("{} is {} bytes, over the limit of {} bytes for a filter text",
                                                 argument, text.size(), kMaxFilterTextBytes)));
}

PyResult<void> check_payload_size(const Storage& storage, std::size_t size, std::string_view argument) {
  if (size <= payload_limit(storage)) return {};
  return std::unexpected(value_error(fmt::format("{} is {} bytes, over the {} limit of {} bytes", argument, size,
                                                 backend_name(storage), payload_limit(storage))));
}

PyResult<void> check_payload_size(const Storage& storage, std::size_t size, std::string_view argument,
                                  std::size_t index) {
  // The same short cut as in check_name: the "argument[index]" text is formatted only for an
  // oversized item.
  if (size <= payload_limit(storage)) return {};
  return check_payload_size(storage, size, fmt::format("{}[{}]", argument, index));
}

}  // namespace tarvok::py
