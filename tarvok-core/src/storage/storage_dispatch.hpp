#pragma once
// The one dispatch every Storage operation goes through; included only by the facade's sources.
#include <utility>
#include <variant>

#include "storage/storage.hpp"
#include "util/overloaded.hpp"

namespace tarvok::storage_detail {

// One arm per backend; a backend without its arm does not compile.
template <class... Arms>
decltype(auto) dispatch(const Storage::Backend& backend, Arms&&... arms) {
  return std::visit(Overloaded{std::forward<Arms>(arms)...}, backend);
}

}  // namespace tarvok::storage_detail
