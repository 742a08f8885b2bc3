#pragma once
// Taking work out of a PostgreSQL queue. A pass goes queue by queue in order, each queue's share
// committed on its own: due Pending candidates locked FOR UPDATE SKIP LOCKED (so concurrent
// claimers in any process take disjoint jobs and never wait on each other), moved to Running and,
// with an owner, given their execution claims, all in one statement, in a transaction of its own
// that commits without waiting for the log to reach the disk (a claim a server crash forgets puts
// its jobs back to Pending; what their runs store commits durably, and the claim with it). When the
// locked candidates include expired ones, the share is taken in a durable transaction instead that
// closes them on the way. When a later queue fails, the pass returns what the earlier queues claimed and expired
// (committed already) and logs the failure.
#include "storage/postgres/backend_only.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/core_error.hpp"
#include "storage/postgres/store.hpp"
#include "storage/records.hpp"
#include "storage/sql_common/claim_pass.hpp"

namespace tarvok {

// The pass of claims::pass (sql_common/claim_ops.hpp), for a limit above 0 and at least one
// queue: up to `limit` jobs, queue by queue in order, and with `owner` the execution claims of
// `owner` written together with each queue's start.
Result<ClaimPass> pg_claim_pass(const PostgresStorage& storage, const std::vector<std::string>& queues,
                                std::int64_t now, const std::optional<std::string>& namespace_name, std::size_t limit,
                                const LifoQueues& lifo_queues, const std::string* owner);

// The one statement of a queue's share (see pg_claim_pass) and the settings it runs with, sent
// first in its transaction; the plan tests read them.
const std::string& pg_one_statement_claim_sql(bool newest_first, bool in_namespace, bool owned);
std::string_view pg_claim_settings_sql();

// Inside the caller's transaction, one entry per id, in order: the new epoch, or none when the job
// already had a claim (ON CONFLICT DO NOTHING: an existing claim never fails the call).
Result<std::vector<std::optional<std::int64_t>>> pg_claim_executions_tx(PgConnection& conn,
                                                                        const std::vector<std::string>& ids,
                                                                        const std::string& worker_id, std::int64_t now);
Result<std::optional<std::int64_t>> pg_insert_execution_claim(const PostgresStorage& storage, const std::string& job_id,
                                                              const std::string& worker_id);

}  // namespace tarvok
