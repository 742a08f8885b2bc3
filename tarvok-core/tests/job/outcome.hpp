#pragma once
// Test helper: a decoder's outcome as one comparable text.
#include <string>

#include "json/json_error.hpp"

namespace tarvok::testing {

// "ok", or the failure's message without its position.
template <class T>
std::string message_of(const json::JsonResult<T>& r) {
  return r ? "ok" : r.error().message;
}

// "ok", or the failure's message with its position.
template <class T>
std::string display_of(const json::JsonResult<T>& r) {
  return r ? "ok" : r.error().display();
}

}  // namespace tarvok::testing
