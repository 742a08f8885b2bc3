#pragma once
// The one dispatch every Storage operation goes through; included only by the facade's sources.
#include <utility>
#include <variant>

#include "storage/postgres/store.hpp"
#include "storage/redis/backend.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/storage.hpp"
#include "util/overloaded.hpp"

namespace tarvok::storage_detail {

// One arm per backend; a backend without its arm does not compile.
// Each arm takes the backend's record by const reference. Every arm's result converts to the first
// backend's, so an arm that only fails may return a bare std::unexpected.
template <class... Arms>
decltype(auto) dispatch(const Storage::Backend& backend, Arms&&... arms) {
  Overloaded arm{std::forward<Arms>(arms)...};
  using First = typename std::variant_alternative_t<0, Storage::Backend>::element_type;
  using R = decltype(arm(std::declval<const First&>()));
  return std::visit([&](const auto& held) -> R { return arm(*held); }, backend);
}

// Runs `body` (returning a Result) once more when its first run lost an insert race: two first
// writes of one key, where the loser's second run finds the winner's row.
template <class F>
auto retried_once_on_unique_violation(F&& body) -> decltype(body()) {
  auto first = body();
  if (first || !first.error().is_unique_violation()) return first;
  return body();
}

}  // namespace tarvok::storage_detail
