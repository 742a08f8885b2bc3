/*
 * Turns counting on from an environment variable and writes the totals once, from the destructor;
 * kept_ stays null when no file is named, and the destructor then does nothing.
 */
#include "storage/sql_common/statement_totals.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tarvok {

StatementTotalsFile::StatementTotalsFile(const char* variable, RoundTrips round_trips) : round_trips_(round_trips) {
  const char* path = std::getenv(variable);
  // A variable set to empty text counts as unset.
  if (path == nullptr || *path == '\0') return;
  path_ = path;
  kept_ = &totals_;
}

StatementTotalsFile::~StatementTotalsFile() {
  if (kept_ == nullptr) return;
  std::FILE* out = std::fopen(path_.c_str(), "w");
  if (out == nullptr) return;
  fmt::print(out, "statements {}\ntransactions {}\n", totals_.statements.load(), totals_.transactions.load());
  if (round_trips_ == RoundTrips::Written) fmt::print(out, "round_trips {}\n", totals_.round_trips.load());
  std::fclose(out);
}

}  // namespace tarvok
