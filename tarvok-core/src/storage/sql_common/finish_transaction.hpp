#pragma once
// How either SQL backend ends a transaction after its body.
#include <utility>

#include "job/core_error.hpp"

namespace tarvok {

// Ends the transaction open on `conn` after its body's `outcome`: `Commit(conn)` when the body
// succeeded, and `Rollback(conn)` when it failed or the commit did. The body's outcome when it
// commits, otherwise the body's or the commit's error, or the rollback's own error when that fails
// too.
template <auto Commit, auto Rollback, class Connection, class T>
Result<T> finish_transaction(Connection& conn, Result<T> outcome) {
  if (outcome) {
    auto committed = Commit(conn);
    if (committed) return outcome;
    outcome = std::unexpected(std::move(committed).error());
  }
  if (auto rolled = Rollback(conn); !rolled) return std::unexpected(std::move(rolled).error());
  return outcome;
}

}  // namespace tarvok
