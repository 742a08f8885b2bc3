#include "storage/sqlite/fence.hpp"

#include <map>

#include "storage/sql/statements/execution_claims_update.hpp"
#include "storage/sql/statements/jobs_lookup.hpp"
#include "storage/sql/statements/stale_claims.hpp"
#include "storage/sql/statements/workers_claims_locks.hpp"
#include "storage/sql_common/row_converters.hpp"
#include "storage/sqlite/claim.hpp"
#include "storage/sqlite/job_reads.hpp"
#include "storage/sqlite/rows.hpp"
#include "storage/sqlite/transaction.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace tarvok {

namespace {

constexpr SqlDialect kDialect = SqlDialect::Sqlite;
using sql::SqliteRowReader;

struct ClaimOwner {
  std::string worker_id;
  std::optional<std::int64_t> epoch;
};

CoreError claim_lost(const std::string& job_id) {
  return core_error::ClaimLost{job_id};
}

}  // namespace

Result<std::optional<std::string>> sqlite_claim_fence_state(SqliteConnection& conn, const ClaimIdentity& identity,
                                                            bool recreate) {
  auto state = TRY(
      sqlite_query_one<sql::JobAttemptState>(conn, sql::select_job_attempt_state(kDialect, identity.job_id),
                                             [](SqliteRowReader& r) { return sql::read_job_attempt_state_row(r); }));
  if (!state || state->status != JobStatus::Running || state->retry_count != identity.attempt) {
    return std::unexpected(claim_lost(identity.job_id));
  }
  if (identity.namespace_ && state->namespace_ != identity.namespace_) {
    return std::unexpected(claim_lost(identity.job_id));
  }
  auto owner = TRY(sqlite_query_one<ClaimOwner>(conn, sql::select_claim_owner_by_job(kDialect, identity.job_id),
                                                [](SqliteRowReader& r) -> Result<ClaimOwner> {
                                                  ClaimOwner o;
                                                  o.worker_id = TRY(r.text());
                                                  o.epoch = TRY(r.opt_int8());
                                                  return o;
                                                }));
  if (owner) {
    if (owner->worker_id != identity.owner) return std::unexpected(claim_lost(identity.job_id));
    if (owner->epoch && identity.epoch && *owner->epoch != *identity.epoch) {
      return std::unexpected(claim_lost(identity.job_id));
    }
  } else if (recreate) {
    TRY(sql::sqlite_execute(conn,
                            sql::insert_execution_claims(kDialect, sql::ExecutionClaimRow{.job_id = identity.job_id,
                                                                                          .worker_id = identity.owner,
                                                                                          .claimed_at = now_ms(),
                                                                                          .epoch = identity.epoch})));
  }
  return state->namespace_;
}

Result<bool> sqlite_check_claim_fence(const SqliteStorage& storage, const ClaimIdentity& identity) {
  auto state = with_sqlite_connection(
      storage, [&](SqliteConnection& conn) { return sqlite_claim_fence_state(conn, identity, false); });
  if (state) return false;
  if (state.error().is<core_error::ClaimLost>()) return true;
  return std::unexpected(std::move(state).error());
}

Result<std::vector<std::pair<Job, bool>>> sqlite_reap_stale_claims(const SqliteStorage& storage, std::int64_t now,
                                                                   const std::optional<std::string>& namespace_name) {
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::vector<std::pair<Job, bool>>> {
    std::vector<std::pair<Job, bool>> out;
    auto jobs = TRY(sqlite_query_jobs_no_blobs(conn, sql::select_timed_out_jobs(kDialect, now, namespace_name)));
    if (jobs.empty()) return out;
    std::vector<std::string> ids;
    for (const Job& job : jobs) ids.push_back(job.id);
    std::map<std::string, std::int64_t> deadlines;
    for (const auto& chunk : chunk_ids(ids)) {
      auto rows = TRY((sql::sqlite_query_rows<std::pair<std::string, std::optional<std::int64_t>>>(
          conn, sql::select_claim_deadlines_in(kDialect, chunk),
          [](SqliteRowReader& r) -> Result<std::pair<std::string, std::optional<std::int64_t>>> {
            auto id = TRY(r.text());
            return std::pair(std::move(id), TRY(r.opt_int8()));
          })));
      extend_map_from_rows(std::move(rows), deadlines);
    }
    for (Job& job : jobs) {
      auto deadline = deadlines.find(job.id);
      if (deadline == deadlines.end()) {
        out.emplace_back(std::move(job), false);
      } else if (deadline->second <= now) {
        out.emplace_back(std::move(job), true);
      }
    }
    return out;
  });
}

Result<bool> sqlite_clear_settle_deadline(const SqliteStorage& storage, const std::string& job_id,
                                          SettleDeadlineCondition condition,
                                          const std::optional<std::string>& namespace_name) {
  sql::SettleDeadlineGuard guard = sql::SettleDeadlineGuard::Any;
  switch (condition.kind) {
    case SettleDeadlineCondition::Kind::None:
      break;
    case SettleDeadlineCondition::Kind::EpochEquals:
      guard = sql::SettleDeadlineGuard::Epoch;
      break;
    case SettleDeadlineCondition::Kind::DeadlineAtOrBefore:
      guard = sql::SettleDeadlineGuard::DeadlineAtMost;
      break;
  }
  auto update = TRY(sql::update_execution_claims_settle_deadline(kDialect, job_id, guard, condition.value));
  return run_in_immediate_transaction(storage, [&](SqliteConnection& conn) -> Result<bool> {
    if (namespace_name) {
      auto stored = TRY(sqlite_query_one<std::optional<std::string>>(
          conn, sql::select_job_namespace(kDialect, job_id),
          [](SqliteRowReader& r) { return sql::read_job_namespace_row(r); }));
      if (!stored || *stored != namespace_name) return true;
    }
    return TRY(sql::sqlite_execute(conn, update)) == 0;
  });
}

Result<std::vector<std::pair<Job, std::string>>> sqlite_list_orphaned_claims(
    const SqliteStorage& storage, const std::vector<std::string>& live_workers,
    const std::optional<std::string>& namespace_name) {
  if (live_workers.empty()) return std::vector<std::pair<Job, std::string>>();
  return with_sqlite_connection(
      storage, [&](SqliteConnection& conn) -> Result<std::vector<std::pair<Job, std::string>>> {
        // A claim is orphaned when its owner is in none of the chunks of the live list: keep the
        // claims every chunk's NOT IN read returns.
        std::map<std::string, std::pair<std::string, std::size_t>> seen;  // job -> (owner, chunks)
        const auto live_chunks = chunk_ids(live_workers);
        for (const auto& chunk : live_chunks) {
          auto rows = TRY((sql::sqlite_query_rows<std::pair<std::string, std::string>>(
              conn, sql::select_claims_not_by_workers(kDialect, chunk),
              [](SqliteRowReader& r) -> Result<std::pair<std::string, std::string>> {
                auto job = TRY(r.text());
                return std::pair(std::move(job), TRY(r.text()));
              })));
          for (auto& [job, owner] : rows) {
            auto& entry = seen[job];
            entry.first = std::move(owner);
            ++entry.second;
          }
        }
        std::vector<std::pair<std::string, std::string>> claims;
        for (auto& [job, entry] : seen) {
          if (entry.second == live_chunks.size()) claims.emplace_back(job, std::move(entry.first));
        }
        std::vector<std::string> ids;
        for (const auto& claim : claims) ids.push_back(claim.first);
        std::map<std::string, std::string> owners;
        collect_string_pairs(std::move(claims), owners);
        std::vector<Job> running;
        for (const auto& chunk : chunk_ids(ids)) {
          auto jobs = TRY(sqlite_query_jobs_no_blobs(
              conn, sql::select_jobs_in_ids_with_status(kDialect, chunk, JobStatus::Running, namespace_name, false)));
          std::move(jobs.begin(), jobs.end(), std::back_inserter(running));
        }
        return orphan_rows_to_jobs(std::move(running), owners);
      });
}

Result<std::pair<bool, std::int64_t>> sqlite_adopt_claims(const SqliteStorage& storage, const std::string& job_id,
                                                          const std::string& old_owner, const std::string& new_owner) {
  const std::int64_t now = now_ms();
  const std::int64_t epoch = new_claim_epoch();
  auto update = TRY(sql::update_execution_claims_claim(kDialect, job_id, old_owner, new_owner, now, epoch));
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<std::pair<bool, std::int64_t>> {
    return std::pair(TRY(sql::sqlite_execute(conn, update)) > 0, epoch);
  });
}

Result<void> sqlite_release_claim(const SqliteStorage& storage, const std::string& job_id,
                                  const std::optional<std::string>& namespace_name) {
  if (namespace_name && !TRY(sqlite_get_job(storage, job_id, namespace_name))) return {};
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) -> Result<void> {
    TRY(sql::sqlite_execute(conn, sql::delete_execution_claims_by_job(kDialect, job_id)));
    return {};
  });
}

Result<std::int64_t> sqlite_purge_stale_claims(const SqliteStorage& storage, std::int64_t cutoff) {
  const std::int64_t now = now_ms();
  return with_sqlite_connection(storage, [&](SqliteConnection& conn) {
    return sql::sqlite_execute(conn, sql::delete_execution_claims_stale_not_running(kDialect, cutoff, now));
  });
}

}  // namespace tarvok
