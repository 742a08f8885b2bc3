#pragma once
// The one dispatch every Storage operation goes through; included only by the facade's sources.
#include <utility>
#include <variant>

#include "storage/postgres/store.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/storage.hpp"
#include "util/overloaded.hpp"

namespace tarvok::storage_detail {

// One arm per backend; a backend without its arm does not compile.
// Each arm takes the backend's record by const reference.
template <class... Arms>
decltype(auto) dispatch(const Storage::Backend& backend, Arms&&... arms) {
  Overloaded arm{std::forward<Arms>(arms)...};
  return std::visit([&](const auto& held) -> decltype(auto) { return arm(*held); }, backend);
}

}  // namespace tarvok::storage_detail
