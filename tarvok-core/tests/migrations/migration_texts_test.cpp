// Every statement of the core migrations, in both dialects, against its expected text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migrations/core_migrations.hpp"
#include "storage/sql_common/migration.hpp"

namespace tarvok {
namespace {

// Pins the SQL text the core migrations produce, without opening a database. The rows list the
// statements in the order they run; the first test regroups them by migration and dialect and
// compares them position by position with what Migration::up returns. The later tests take the
// building blocks one by one: the ledger's own statements, the column builders, the quoting of
// literals and identifiers, and the rule for migration names. A change to a builder's spacing or
// quoting therefore shows in many rows at once. Whether an engine accepts the text is not decided
// here.
struct Expected {
  // Rows of one migration must stand together, and the groups must follow the order of
  // core_migrations(), because the test derives the expected list of names from the places where
  // this value changes. The view points into a string literal, so copying a row copies no text.
  std::string_view migration;
  // Expected MigrationStatement::tolerate: 1 on the ADD COLUMN rows, 0 on the other rows of the
  // table. The adds need it because 0001_initial creates tables in full and then adds columns that
  // older tables lack. On a fresh SQLite file jobs is created with cancel_requested, so the later
  // ALTER TABLE for that column meets a duplicate, and the migration still has to go on.
  int tolerate;
  // A row with nullopt drops out of the SQLite list, it does not stand for an empty statement. All
  // rows of 0004_postgres_tuning are of this kind: SQLite gets no statement for it, yet the
  // migration keeps its place in the list and its row in the ledger. Where both texts exist they
  // differ in types: a 64-bit column is integer here and bigint on PostgreSQL, since a SQLite
  // integer holds up to 64 bits, and blob stands against bytea, double against double precision.
  std::optional<std::string_view> sqlite;  // absent: a PostgreSQL-only statement
  // Present in every row. Its ADD COLUMN texts contain IF NOT EXISTS, a form that SQLite's ALTER
  // TABLE does not have, so on SQLite an existing column is left to tolerate alone.
  std::string_view pg;
};

// clang-format off
const Expected kExpected[] = {
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "jobs" ( "id" text NOT NULL PRIMARY KEY, "queue" text NOT NULL DEFAULT 'default', "task_name" text NOT NULL, "payload" blob NOT NULL, "status" integer NOT NULL DEFAULT 0, "priority" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, "scheduled_at" integer NOT NULL, "started_at" integer, "completed_at" integer, "retry_count" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "result" blob, "error" text, "timeout_ms" integer NOT NULL DEFAULT 300000, "unique_key" text, "progress" integer, "metadata" text, "notes" text, "cancel_requested" integer NOT NULL DEFAULT 0, "expires_at" integer, "result_ttl_ms" integer, "has_deps" boolean NOT NULL DEFAULT FALSE ))sql", R"sql(CREATE TABLE IF NOT EXISTS "jobs" ( "id" text NOT NULL PRIMARY KEY, "queue" text NOT NULL DEFAULT 'default', "task_name" text NOT NULL, "payload" bytea NOT NULL, "status" integer NOT NULL DEFAULT 0, "priority" integer NOT NULL DEFAULT 0, "created_at" bigint NOT NULL, "scheduled_at" bigint NOT NULL, "started_at" bigint, "completed_at" bigint, "retry_count" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "result" bytea, "error" text, "timeout_ms" bigint NOT NULL DEFAULT 300000, "unique_key" text, "progress" integer, "metadata" text, "notes" text, "cancel_requested" integer NOT NULL DEFAULT 0, "expires_at" bigint, "result_ttl_ms" bigint, "has_deps" bool NOT NULL DEFAULT FALSE ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "dead_letter" ( "id" text NOT NULL PRIMARY KEY, "original_job_id" text NOT NULL, "queue" text NOT NULL, "task_name" text NOT NULL, "payload" blob NOT NULL, "error" text, "retry_count" integer NOT NULL, "failed_at" integer NOT NULL, "metadata" text, "notes" text, "priority" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "timeout_ms" integer NOT NULL DEFAULT 300000, "result_ttl_ms" integer ))sql", R"sql(CREATE TABLE IF NOT EXISTS "dead_letter" ( "id" text NOT NULL PRIMARY KEY, "original_job_id" text NOT NULL, "queue" text NOT NULL, "task_name" text NOT NULL, "payload" bytea NOT NULL, "error" text, "retry_count" integer NOT NULL, "failed_at" bigint NOT NULL, "metadata" text, "notes" text, "priority" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "timeout_ms" bigint NOT NULL DEFAULT 300000, "result_ttl_ms" bigint ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "rate_limits" ( "key" text NOT NULL PRIMARY KEY, "tokens" double NOT NULL, "max_tokens" double NOT NULL, "refill_rate" double NOT NULL, "last_refill" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "rate_limits" ( "key" text NOT NULL PRIMARY KEY, "tokens" double precision NOT NULL, "max_tokens" double precision NOT NULL, "refill_rate" double precision NOT NULL, "last_refill" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "periodic_tasks" ( "name" text NOT NULL PRIMARY KEY, "task_name" text NOT NULL, "cron_expr" text NOT NULL, "args" blob, "kwargs" blob, "queue" text NOT NULL DEFAULT 'default', "enabled" boolean NOT NULL DEFAULT TRUE, "last_run" integer, "next_run" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "periodic_tasks" ( "name" text NOT NULL PRIMARY KEY, "task_name" text NOT NULL, "cron_expr" text NOT NULL, "args" bytea, "kwargs" bytea, "queue" text NOT NULL DEFAULT 'default', "enabled" bool NOT NULL DEFAULT TRUE, "last_run" bigint, "next_run" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "job_errors" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "attempt" integer NOT NULL, "error" text NOT NULL, "failed_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "job_errors" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "attempt" integer NOT NULL, "error" text NOT NULL, "failed_at" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "job_dependencies" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "depends_on_job_id" text NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "job_dependencies" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "depends_on_job_id" text NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "task_metrics" ( "id" text NOT NULL PRIMARY KEY, "task_name" text NOT NULL, "job_id" text NOT NULL, "wall_time_ns" integer NOT NULL, "memory_bytes" integer NOT NULL DEFAULT 0, "succeeded" boolean NOT NULL DEFAULT TRUE, "recorded_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "task_metrics" ( "id" text NOT NULL PRIMARY KEY, "task_name" text NOT NULL, "job_id" text NOT NULL, "wall_time_ns" bigint NOT NULL, "memory_bytes" bigint NOT NULL DEFAULT 0, "succeeded" bool NOT NULL DEFAULT TRUE, "recorded_at" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "replay_history" ( "id" text NOT NULL PRIMARY KEY, "original_job_id" text NOT NULL, "replay_job_id" text NOT NULL, "replayed_at" integer NOT NULL, "original_result" blob, "replay_result" blob, "original_error" text, "replay_error" text ))sql", R"sql(CREATE TABLE IF NOT EXISTS "replay_history" ( "id" text NOT NULL PRIMARY KEY, "original_job_id" text NOT NULL, "replay_job_id" text NOT NULL, "replayed_at" bigint NOT NULL, "original_result" bytea, "replay_result" bytea, "original_error" text, "replay_error" text ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "task_logs" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "task_name" text NOT NULL, "level" text NOT NULL DEFAULT 'info', "message" text NOT NULL, "extra" text, "logged_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "task_logs" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "task_name" text NOT NULL, "level" text NOT NULL DEFAULT 'info', "message" text NOT NULL, "extra" text, "logged_at" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "circuit_breakers" ( "task_name" text NOT NULL PRIMARY KEY, "state" integer NOT NULL DEFAULT 0, "failure_count" integer NOT NULL DEFAULT 0, "last_failure_at" integer, "opened_at" integer, "half_open_at" integer, "threshold" integer NOT NULL DEFAULT 5, "window_ms" integer NOT NULL DEFAULT 60000, "cooldown_ms" integer NOT NULL DEFAULT 300000, "half_open_max_probes" integer NOT NULL DEFAULT 5, "half_open_success_rate" double NOT NULL DEFAULT 0.8, "half_open_probe_count" integer NOT NULL DEFAULT 0, "half_open_success_count" integer NOT NULL DEFAULT 0, "half_open_failure_count" integer NOT NULL DEFAULT 0 ))sql", R"sql(CREATE TABLE IF NOT EXISTS "circuit_breakers" ( "task_name" text NOT NULL PRIMARY KEY, "state" integer NOT NULL DEFAULT 0, "failure_count" integer NOT NULL DEFAULT 0, "last_failure_at" bigint, "opened_at" bigint, "half_open_at" bigint, "threshold" integer NOT NULL DEFAULT 5, "window_ms" bigint NOT NULL DEFAULT 60000, "cooldown_ms" bigint NOT NULL DEFAULT 300000, "half_open_max_probes" integer NOT NULL DEFAULT 5, "half_open_success_rate" double precision NOT NULL DEFAULT 0.8, "half_open_probe_count" integer NOT NULL DEFAULT 0, "half_open_success_count" integer NOT NULL DEFAULT 0, "half_open_failure_count" integer NOT NULL DEFAULT 0 ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "workers" ( "worker_id" text NOT NULL PRIMARY KEY, "last_heartbeat" integer NOT NULL, "queues" text NOT NULL DEFAULT 'default', "status" text NOT NULL DEFAULT 'active' ))sql", R"sql(CREATE TABLE IF NOT EXISTS "workers" ( "worker_id" text NOT NULL PRIMARY KEY, "last_heartbeat" bigint NOT NULL, "queues" text NOT NULL DEFAULT 'default', "status" text NOT NULL DEFAULT 'active' ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "queue_state" ( "queue_name" text NOT NULL PRIMARY KEY, "paused" boolean NOT NULL DEFAULT FALSE, "paused_at" integer ))sql", R"sql(CREATE TABLE IF NOT EXISTS "queue_state" ( "queue_name" text NOT NULL PRIMARY KEY, "paused" bool NOT NULL DEFAULT FALSE, "paused_at" bigint ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "archived_jobs" ( "id" text NOT NULL PRIMARY KEY, "queue" text NOT NULL DEFAULT 'default', "task_name" text NOT NULL, "payload" blob NOT NULL, "status" integer NOT NULL DEFAULT 0, "priority" integer NOT NULL DEFAULT 0, "created_at" integer NOT NULL, "scheduled_at" integer NOT NULL, "started_at" integer, "completed_at" integer, "retry_count" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "result" blob, "error" text, "timeout_ms" integer NOT NULL DEFAULT 300000, "unique_key" text, "progress" integer, "metadata" text, "notes" text, "cancel_requested" integer NOT NULL DEFAULT 0, "expires_at" integer, "result_ttl_ms" integer ))sql", R"sql(CREATE TABLE IF NOT EXISTS "archived_jobs" ( "id" text NOT NULL PRIMARY KEY, "queue" text NOT NULL DEFAULT 'default', "task_name" text NOT NULL, "payload" bytea NOT NULL, "status" integer NOT NULL DEFAULT 0, "priority" integer NOT NULL DEFAULT 0, "created_at" bigint NOT NULL, "scheduled_at" bigint NOT NULL, "started_at" bigint, "completed_at" bigint, "retry_count" integer NOT NULL DEFAULT 0, "max_retries" integer NOT NULL DEFAULT 3, "result" bytea, "error" text, "timeout_ms" bigint NOT NULL DEFAULT 300000, "unique_key" text, "progress" integer, "metadata" text, "notes" text, "cancel_requested" integer NOT NULL DEFAULT 0, "expires_at" bigint, "result_ttl_ms" bigint ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "distributed_locks" ( "lock_name" text NOT NULL PRIMARY KEY, "owner_id" text NOT NULL, "acquired_at" integer NOT NULL, "expires_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "distributed_locks" ( "lock_name" text NOT NULL PRIMARY KEY, "owner_id" text NOT NULL, "acquired_at" bigint NOT NULL, "expires_at" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "execution_claims" ( "job_id" text NOT NULL PRIMARY KEY, "worker_id" text NOT NULL, "claimed_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "execution_claims" ( "job_id" text NOT NULL PRIMARY KEY, "worker_id" text NOT NULL, "claimed_at" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "dashboard_settings" ( "key" text NOT NULL PRIMARY KEY, "value" text NOT NULL, "updated_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "dashboard_settings" ( "key" text NOT NULL PRIMARY KEY, "value" text NOT NULL, "updated_at" bigint NOT NULL ))sql"},
    {"0001_initial", 0, R"sql(CREATE TABLE IF NOT EXISTS "topic_subscriptions" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "task_name" text NOT NULL, "queue" text NOT NULL DEFAULT 'default', "active" boolean NOT NULL DEFAULT TRUE, "durable" boolean NOT NULL DEFAULT TRUE, "owner_worker_id" text, "created_at" integer NOT NULL, "priority" integer, "max_retries" integer, "timeout_ms" integer, PRIMARY KEY ("topic", "subscription_name") ))sql", R"sql(CREATE TABLE IF NOT EXISTS "topic_subscriptions" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "task_name" text NOT NULL, "queue" text NOT NULL DEFAULT 'default', "active" bool NOT NULL DEFAULT TRUE, "durable" bool NOT NULL DEFAULT TRUE, "owner_worker_id" text, "created_at" bigint NOT NULL, "priority" integer, "max_retries" integer, "timeout_ms" bigint, PRIMARY KEY ("topic", "subscription_name") ))sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "cancel_requested" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "cancel_requested" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "expires_at" integer)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "expires_at" bigint)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "result_ttl_ms" integer)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "result_ttl_ms" bigint)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "priority" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "priority" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "max_retries" integer NOT NULL DEFAULT 3)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "max_retries" integer NOT NULL DEFAULT 3)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "timeout_ms" integer NOT NULL DEFAULT 300000)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "timeout_ms" bigint NOT NULL DEFAULT 300000)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "result_ttl_ms" integer)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "result_ttl_ms" bigint)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "tags" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "tags" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "resources" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "resources" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "resource_health" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "resource_health" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "threads" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "threads" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "started_at" integer)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "started_at" bigint)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "hostname" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "hostname" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "pid" integer)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "pid" integer)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "pool_type" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "pool_type" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "periodic_tasks" ADD COLUMN "timezone" text)sql", R"sql(ALTER TABLE "periodic_tasks" ADD COLUMN IF NOT EXISTS "timezone" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "namespace" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "namespace" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN "half_open_max_probes" integer NOT NULL DEFAULT 5)sql", R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN IF NOT EXISTS "half_open_max_probes" integer NOT NULL DEFAULT 5)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN "half_open_success_rate" double NOT NULL DEFAULT 0.8)sql", R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN IF NOT EXISTS "half_open_success_rate" double precision NOT NULL DEFAULT 0.8)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN "half_open_probe_count" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN IF NOT EXISTS "half_open_probe_count" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN "half_open_success_count" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN IF NOT EXISTS "half_open_success_count" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN "half_open_failure_count" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "circuit_breakers" ADD COLUMN IF NOT EXISTS "half_open_failure_count" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "namespace" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "namespace" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "archived_jobs" ADD COLUMN "namespace" text)sql", R"sql(ALTER TABLE "archived_jobs" ADD COLUMN IF NOT EXISTS "namespace" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "notes" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "notes" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "notes" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "notes" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "archived_jobs" ADD COLUMN "notes" text)sql", R"sql(ALTER TABLE "archived_jobs" ADD COLUMN IF NOT EXISTS "notes" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "has_deps" boolean NOT NULL DEFAULT FALSE)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "has_deps" bool NOT NULL DEFAULT FALSE)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "dlq_retry_count" integer NOT NULL DEFAULT 0)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "dlq_retry_count" integer NOT NULL DEFAULT 0)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN "priority" integer)sql", R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "priority" integer)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN "max_retries" integer)sql", R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "max_retries" integer)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN "timeout_ms" integer)sql", R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "timeout_ms" bigint)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "topic" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "topic" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "subscription_name" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "subscription_name" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "topic" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "topic" text)sql"},
    {"0001_initial", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "subscription_name" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "subscription_name" text)sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_status" ON "jobs" ("status"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_status" ON "jobs" ("status"))sql"},
    {"0001_initial", 0, R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_jobs_unique_key" ON "jobs" ("unique_key") WHERE "unique_key" IS NOT NULL AND "status" IN (0, 1))sql", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_jobs_unique_key" ON "jobs" ("unique_key") WHERE "unique_key" IS NOT NULL AND "status" IN (0, 1))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_job_errors_job_id" ON "job_errors" ("job_id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_job_errors_job_id" ON "job_errors" ("job_id"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_job_deps_job_id" ON "job_dependencies" ("job_id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_job_deps_job_id" ON "job_dependencies" ("job_id"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_job_deps_depends_on" ON "job_dependencies" ("depends_on_job_id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_job_deps_depends_on" ON "job_dependencies" ("depends_on_job_id"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_task_metrics_task_name" ON "task_metrics" ("task_name"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_task_metrics_task_name" ON "task_metrics" ("task_name"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_task_metrics_recorded_at" ON "task_metrics" ("recorded_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_task_metrics_recorded_at" ON "task_metrics" ("recorded_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_replay_original" ON "replay_history" ("original_job_id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_replay_original" ON "replay_history" ("original_job_id"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_task_logs_job_id" ON "task_logs" ("job_id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_task_logs_job_id" ON "task_logs" ("job_id"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_task_logs_recorded" ON "task_logs" ("logged_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_task_logs_recorded" ON "task_logs" ("logged_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_completed" ON "archived_jobs" ("completed_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_completed" ON "archived_jobs" ("completed_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_status" ON "archived_jobs" ("status"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_status" ON "archived_jobs" ("status"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_queue_status" ON "archived_jobs" ("queue", "status"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_queue_status" ON "archived_jobs" ("queue", "status"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_distributed_locks_expires" ON "distributed_locks" ("expires_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_distributed_locks_expires" ON "distributed_locks" ("expires_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_execution_claims_claimed" ON "execution_claims" ("claimed_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_execution_claims_claimed" ON "execution_claims" ("claimed_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_failed_at" ON "dead_letter" ("failed_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_failed_at" ON "dead_letter" ("failed_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_task" ON "dead_letter" ("task_name"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_task" ON "dead_letter" ("task_name"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_task_status" ON "jobs" ("task_name", "status"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_task_status" ON "jobs" ("task_name", "status"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_expires_at" ON "jobs" ("expires_at") WHERE "expires_at" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_expires_at" ON "jobs" ("expires_at") WHERE "expires_at" IS NOT NULL)sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_namespace" ON "jobs" ("namespace") WHERE "namespace" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_namespace" ON "jobs" ("namespace") WHERE "namespace" IS NOT NULL)sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_created_at" ON "archived_jobs" ("created_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_created_at" ON "archived_jobs" ("created_at"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_namespace" ON "archived_jobs" ("namespace"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_namespace" ON "archived_jobs" ("namespace"))sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_subs_owner" ON "topic_subscriptions" ("owner_worker_id") WHERE "owner_worker_id" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_subs_owner" ON "topic_subscriptions" ("owner_worker_id") WHERE "owner_worker_id" IS NOT NULL)sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_subscription_status" ON "jobs" ("topic", "subscription_name", "status") WHERE "subscription_name" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_subscription_status" ON "jobs" ("topic", "subscription_name", "status") WHERE "subscription_name" IS NOT NULL)sql"},
    {"0001_initial", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_subscription" ON "dead_letter" ("topic", "subscription_name") WHERE "subscription_name" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_subscription" ON "dead_letter" ("topic", "subscription_name") WHERE "subscription_name" IS NOT NULL)sql"},
    {"0001_initial", 0, R"sql(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))sql", R"sql(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))sql"},
    {"0001_initial", 0, R"sql(DROP TABLE IF EXISTS "job_payloads")sql", R"sql(DROP TABLE IF EXISTS "job_payloads")sql"},
    {"0002_scaling_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_created_at" ON "jobs" ("created_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_created_at" ON "jobs" ("created_at"))sql"},
    {"0002_scaling_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_namespace" ON "dead_letter" ("namespace"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_namespace" ON "dead_letter" ("namespace"))sql"},
    {"0003_retention_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_job_errors_failed_at" ON "job_errors" ("failed_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_job_errors_failed_at" ON "job_errors" ("failed_at"))sql"},
    {"0003_retention_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ttl" ON "dead_letter" ("failed_at") WHERE "result_ttl_ms" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ttl" ON "dead_letter" ("failed_at") WHERE "result_ttl_ms" IS NOT NULL)sql"},
    {"0003_retention_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ttl" ON "archived_jobs" ("completed_at") WHERE "result_ttl_ms" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ttl" ON "archived_jobs" ("completed_at") WHERE "result_ttl_ms" IS NOT NULL)sql"},
    {"0003_retention_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_workers_last_heartbeat" ON "workers" ("last_heartbeat"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_workers_last_heartbeat" ON "workers" ("last_heartbeat"))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE jobs SET (fillfactor = 85))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE workers SET (fillfactor = 70))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE jobs SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE archived_jobs SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE dead_letter SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE task_logs SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE task_metrics SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02))sql"},
    {"0004_postgres_tuning", 0, std::nullopt, R"sql(ALTER TABLE job_errors SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, autovacuum_analyze_scale_factor = 0.02))sql"},
    {"0005_topic_messages", 0, R"sql(CREATE TABLE IF NOT EXISTS "topic_messages" ( "id" text NOT NULL PRIMARY KEY, "topic" text NOT NULL, "payload" blob NOT NULL, "metadata" text, "notes" text, "created_at" integer NOT NULL, "expires_at" integer ))sql", R"sql(CREATE TABLE IF NOT EXISTS "topic_messages" ( "id" text NOT NULL PRIMARY KEY, "topic" text NOT NULL, "payload" bytea NOT NULL, "metadata" text, "notes" text, "created_at" bigint NOT NULL, "expires_at" bigint ))sql"},
    {"0005_topic_messages", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_messages_topic_id" ON "topic_messages" ("topic", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_messages_topic_id" ON "topic_messages" ("topic", "id"))sql"},
    {"0005_topic_messages", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_messages_expires_at" ON "topic_messages" ("expires_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_messages_expires_at" ON "topic_messages" ("expires_at"))sql"},
    {"0005_topic_messages", 1, R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN "mode" text NOT NULL DEFAULT 'fanout')sql", R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "mode" text NOT NULL DEFAULT 'fanout')sql"},
    {"0005_topic_messages", 1, R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN "cursor" text)sql", R"sql(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "cursor" text)sql"},
    {"0006_topics", 0, R"sql(CREATE TABLE IF NOT EXISTS "topics" ( "name" text NOT NULL PRIMARY KEY, "mode" text NOT NULL DEFAULT 'log', "retention_ms" integer, "created_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "topics" ( "name" text NOT NULL PRIMARY KEY, "mode" text NOT NULL DEFAULT 'log', "retention_ms" bigint, "created_at" bigint NOT NULL ))sql"},
    {"0007_topic_deliveries", 0, R"sql(CREATE TABLE IF NOT EXISTS "topic_deliveries" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "message_id" text NOT NULL, "acked" boolean NOT NULL DEFAULT FALSE, "attempts" integer NOT NULL DEFAULT 0, "lease_expires_at" integer NOT NULL DEFAULT 0, "delivered_at" integer NOT NULL DEFAULT 0, PRIMARY KEY ("topic", "subscription_name", "message_id") ))sql", R"sql(CREATE TABLE IF NOT EXISTS "topic_deliveries" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "message_id" text NOT NULL, "acked" bool NOT NULL DEFAULT FALSE, "attempts" integer NOT NULL DEFAULT 0, "lease_expires_at" bigint NOT NULL DEFAULT 0, "delivered_at" bigint NOT NULL DEFAULT 0, PRIMARY KEY ("topic", "subscription_name", "message_id") ))sql"},
    {"0007_topic_deliveries", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_deliveries_sub_lease" ON "topic_deliveries" ("topic", "subscription_name", "lease_expires_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_topic_deliveries_sub_lease" ON "topic_deliveries" ("topic", "subscription_name", "lease_expires_at"))sql"},
    {"0008_observability_namespace", 1, R"sql(ALTER TABLE "task_logs" ADD COLUMN "namespace" text)sql", R"sql(ALTER TABLE "task_logs" ADD COLUMN IF NOT EXISTS "namespace" text)sql"},
    {"0008_observability_namespace", 1, R"sql(ALTER TABLE "task_metrics" ADD COLUMN "namespace" text)sql", R"sql(ALTER TABLE "task_metrics" ADD COLUMN IF NOT EXISTS "namespace" text)sql"},
    {"0008_observability_namespace", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_task_logs_namespace_logged_at" ON "task_logs" ("namespace", "logged_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_task_logs_namespace_logged_at" ON "task_logs" ("namespace", "logged_at"))sql"},
    {"0008_observability_namespace", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_task_metrics_namespace_recorded_at" ON "task_metrics" ("namespace", "recorded_at"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_task_metrics_namespace_recorded_at" ON "task_metrics" ("namespace", "recorded_at"))sql"},
    {"0009_worker_sdk", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "sdk" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "sdk" text)sql"},
    {"0009_worker_sdk", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "sdk_version" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "sdk_version" text)sql"},
    {"0010_debounce", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "debounce_key" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "debounce_key" text)sql"},
    {"0010_debounce", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_debounce_key" ON "jobs" ("namespace", "debounce_key") WHERE "debounce_key" IS NOT NULL AND "status" = 0)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_debounce_key" ON "jobs" ("namespace", "debounce_key") WHERE "debounce_key" IS NOT NULL AND "status" = 0)sql"},
    {"0011_dlq_shed", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "shed" boolean NOT NULL DEFAULT FALSE)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "shed" bool NOT NULL DEFAULT FALSE)sql"},
    {"0011_dlq_shed", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_retry" ON "dead_letter" ("namespace", "failed_at") WHERE "shed" = FALSE)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_retry" ON "dead_letter" ("namespace", "failed_at") WHERE "shed" = FALSE)sql"},
    {"0011_dlq_shed", 0, R"sql(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE '\' OR "error" LIKE 'rate\_limit:%' ESCAPE '\'))sql", R"sql(UPDATE "dead_letter" SET "shed" = TRUE WHERE "shed" = FALSE AND ("error" LIKE 'codel:%' ESCAPE E'\\' OR "error" LIKE E'rate\\_limit:%' ESCAPE E'\\'))sql"},
    {"0012_worker_registry_fingerprint", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "registry_fingerprint" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "registry_fingerprint" text)sql"},
    {"0013_job_steps", 0, R"sql(CREATE TABLE IF NOT EXISTS "job_steps" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "namespace" text, "step_key" text NOT NULL, "seq" integer NOT NULL, "kind" text NOT NULL DEFAULT 'run', "result" blob(1), "result_len" integer NOT NULL DEFAULT 0, "wake_at" integer, "created_at" integer NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "job_steps" ( "id" text NOT NULL PRIMARY KEY, "job_id" text NOT NULL, "namespace" text, "step_key" text NOT NULL, "seq" integer NOT NULL, "kind" text NOT NULL DEFAULT 'run', "result" bytea, "result_len" integer NOT NULL DEFAULT 0, "wake_at" bigint, "created_at" bigint NOT NULL ))sql"},
    {"0013_job_steps", 0, R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_job_steps_job_seq" ON "job_steps" ("job_id", "seq"))sql", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_job_steps_job_seq" ON "job_steps" ("job_id", "seq"))sql"},
    {"0013_job_steps", 0, R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_job_steps_job_key" ON "job_steps" ("job_id", "step_key"))sql", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS "idx_job_steps_job_key" ON "job_steps" ("job_id", "step_key"))sql"},
    {"0013_job_steps", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_job_steps_job_id" ON "job_steps" ("job_id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_job_steps_job_id" ON "job_steps" ("job_id"))sql"},
    {"0014_dead_letter_origin", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "origin_job_id" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "origin_job_id" text)sql"},
    {"0015_dead_letter_job_metadata", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "job_metadata" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "job_metadata" text)sql"},
    {"0016_claim_epoch", 1, R"sql(ALTER TABLE "execution_claims" ADD COLUMN "epoch" integer)sql", R"sql(ALTER TABLE "execution_claims" ADD COLUMN IF NOT EXISTS "epoch" bigint)sql"},
    {"0017_unique_key_namespace", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "unique_key" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "unique_key" text)sql"},
    {"0017_unique_key_namespace", 0, R"sql(DROP INDEX IF EXISTS "idx_jobs_unique_key")sql", R"sql(DROP INDEX IF EXISTS "idx_jobs_unique_key")sql"},
    {"0017_unique_key_namespace", 0, R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1))sql", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1))sql"},
    {"0018_periodic_task_namespace", 0, R"sql(CREATE TABLE IF NOT EXISTS "periodic_tasks_ns" ( "name" text NOT NULL, "task_name" text NOT NULL, "cron_expr" text NOT NULL, "args" blob, "kwargs" blob, "queue" text NOT NULL DEFAULT 'default', "enabled" boolean NOT NULL DEFAULT TRUE, "last_run" integer, "next_run" integer NOT NULL, "timezone" text, "namespace" text ))sql", R"sql(CREATE TABLE IF NOT EXISTS "periodic_tasks_ns" ( "name" text NOT NULL, "task_name" text NOT NULL, "cron_expr" text NOT NULL, "args" bytea, "kwargs" bytea, "queue" text NOT NULL DEFAULT 'default', "enabled" bool NOT NULL DEFAULT TRUE, "last_run" bigint, "next_run" bigint NOT NULL, "timezone" text, "namespace" text ))sql"},
    {"0018_periodic_task_namespace", 0, R"sql(INSERT INTO "periodic_tasks_ns" ("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone") SELECT "name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone" FROM "periodic_tasks")sql", R"sql(INSERT INTO "periodic_tasks_ns" ("name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone") SELECT "name", "task_name", "cron_expr", "args", "kwargs", "queue", "enabled", "last_run", "next_run", "timezone" FROM "periodic_tasks")sql"},
    {"0018_periodic_task_namespace", 0, R"sql(DROP TABLE IF EXISTS "periodic_tasks")sql", R"sql(DROP TABLE IF EXISTS "periodic_tasks")sql"},
    {"0018_periodic_task_namespace", 0, R"sql(ALTER TABLE "periodic_tasks_ns" RENAME TO "periodic_tasks")sql", R"sql(ALTER TABLE "periodic_tasks_ns" RENAME TO "periodic_tasks")sql"},
    {"0018_periodic_task_namespace", 0, R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks ((namespace IS NULL), COALESCE(namespace, ''), name))sql", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_periodic_tasks_identity ON periodic_tasks ((namespace IS NULL), COALESCE(namespace, ''), name))sql"},
    {"0019_claim_settle_deadline", 1, R"sql(ALTER TABLE "execution_claims" ADD COLUMN "settle_deadline_ms" integer)sql", R"sql(ALTER TABLE "execution_claims" ADD COLUMN IF NOT EXISTS "settle_deadline_ms" bigint)sql"},
    {"0020_queue_state_namespace", 0, R"sql(CREATE TABLE IF NOT EXISTS "queue_state_ns" ( "queue_name" text NOT NULL, "paused" boolean NOT NULL DEFAULT FALSE, "paused_at" integer, "namespace" text ))sql", R"sql(CREATE TABLE IF NOT EXISTS "queue_state_ns" ( "queue_name" text NOT NULL, "paused" bool NOT NULL DEFAULT FALSE, "paused_at" bigint, "namespace" text ))sql"},
    {"0020_queue_state_namespace", 0, R"sql(INSERT INTO "queue_state_ns" ("queue_name", "paused", "paused_at") SELECT "queue_name", "paused", "paused_at" FROM "queue_state")sql", R"sql(INSERT INTO "queue_state_ns" ("queue_name", "paused", "paused_at") SELECT "queue_name", "paused", "paused_at" FROM "queue_state")sql"},
    {"0020_queue_state_namespace", 0, R"sql(DROP TABLE IF EXISTS "queue_state")sql", R"sql(DROP TABLE IF EXISTS "queue_state")sql"},
    {"0020_queue_state_namespace", 0, R"sql(ALTER TABLE "queue_state_ns" RENAME TO "queue_state")sql", R"sql(ALTER TABLE "queue_state_ns" RENAME TO "queue_state")sql"},
    {"0020_queue_state_namespace", 0, R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state ((namespace IS NULL), COALESCE(namespace, ''), queue_name))sql", R"sql(CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_state_identity ON queue_state ((namespace IS NULL), COALESCE(namespace, ''), queue_name))sql"},
    {"0021_worker_namespace", 1, R"sql(ALTER TABLE "workers" ADD COLUMN "namespace" text)sql", R"sql(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "namespace" text)sql"},
    {"0022_audit_log", 0, R"sql(CREATE TABLE IF NOT EXISTS "audit_log" ( "id" text NOT NULL PRIMARY KEY, "namespace" text NOT NULL, "at_ms" integer NOT NULL, "token_id" text NOT NULL, "principal" text NOT NULL, "operation" text NOT NULL, "target_kind" text, "target" text, "outcome" text NOT NULL ))sql", R"sql(CREATE TABLE IF NOT EXISTS "audit_log" ( "id" text NOT NULL PRIMARY KEY, "namespace" text NOT NULL, "at_ms" bigint NOT NULL, "token_id" text NOT NULL, "principal" text NOT NULL, "operation" text NOT NULL, "target_kind" text, "target" text, "outcome" text NOT NULL ))sql"},
    {"0022_audit_log", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_at" ON "audit_log" ("namespace", "at_ms"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_at" ON "audit_log" ("namespace", "at_ms"))sql"},
    {"0022_audit_log", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_token_at" ON "audit_log" ("namespace", "token_id", "at_ms"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_token_at" ON "audit_log" ("namespace", "token_id", "at_ms"))sql"},
    {"0022_audit_log", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_target" ON "audit_log" ("namespace", "target_kind", "target"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_target" ON "audit_log" ("namespace", "target_kind", "target"))sql"},
    {"0023_jobs_namespace_status", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_namespace_status" ON "jobs" ("namespace", "status"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_namespace_status" ON "jobs" ("namespace", "status"))sql"},
    {"0024_namespace_row_trim", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_completed" ON "archived_jobs" ("namespace", "completed_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_completed" ON "archived_jobs" ("namespace", "completed_at", "id"))sql"},
    {"0024_namespace_row_trim", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ns_failed" ON "dead_letter" ("namespace", "failed_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ns_failed" ON "dead_letter" ("namespace", "failed_at", "id"))sql"},
    {"0025_job_enqueued_by", 1, R"sql(ALTER TABLE "jobs" ADD COLUMN "enqueued_by" text)sql", R"sql(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "enqueued_by" text)sql"},
    {"0025_job_enqueued_by", 1, R"sql(ALTER TABLE "archived_jobs" ADD COLUMN "enqueued_by" text)sql", R"sql(ALTER TABLE "archived_jobs" ADD COLUMN IF NOT EXISTS "enqueued_by" text)sql"},
    {"0025_job_enqueued_by", 1, R"sql(ALTER TABLE "dead_letter" ADD COLUMN "enqueued_by" text)sql", R"sql(ALTER TABLE "dead_letter" ADD COLUMN IF NOT EXISTS "enqueued_by" text)sql"},
    {"0026_audit_principal_kind", 1, R"sql(ALTER TABLE "audit_log" ADD COLUMN "principal_kind" text NOT NULL DEFAULT 'token')sql", R"sql(ALTER TABLE "audit_log" ADD COLUMN IF NOT EXISTS "principal_kind" text NOT NULL DEFAULT 'token')sql"},
    {"0027_audit_access", 1, R"sql(ALTER TABLE "audit_log" ADD COLUMN "access" text NOT NULL DEFAULT 'write')sql", R"sql(ALTER TABLE "audit_log" ADD COLUMN IF NOT EXISTS "access" text NOT NULL DEFAULT 'write')sql"},
    {"0027_audit_access", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_access_at" ON "audit_log" ("namespace", "access", "at_ms"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_audit_log_ns_access_at" ON "audit_log" ("namespace", "access", "at_ms"))sql"},
    {"0028_claim_order_index", 0, R"sql(DROP INDEX IF EXISTS "idx_jobs_dequeue")sql", R"sql(DROP INDEX IF EXISTS "idx_jobs_dequeue")sql"},
    {"0028_claim_order_index", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at", "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_status")sql", R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_status")sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_status" ON "archived_jobs" ("status", "created_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_status" ON "archived_jobs" ("status", "created_at", "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_queue_status")sql", R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_queue_status")sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_queue_status" ON "archived_jobs" ("queue", "status", "created_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_queue_status" ON "archived_jobs" ("queue", "status", "created_at", "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_created_at")sql", R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_created_at")sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_created_at" ON "archived_jobs" ("created_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_created_at" ON "archived_jobs" ("created_at", "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_queue_created" ON "archived_jobs" ("queue", "created_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_queue_created" ON "archived_jobs" ("queue", "created_at", "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_task_created" ON "archived_jobs" ("task_name", "created_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_task_created" ON "archived_jobs" ("task_name", "created_at", "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_finished" ON "archived_jobs" ((COALESCE("completed_at", "created_at")), "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_finished" ON "archived_jobs" ((COALESCE("completed_at", "created_at")), "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_finished" ON "archived_jobs" ("namespace", (COALESCE("completed_at", "created_at")), "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_finished" ON "archived_jobs" ("namespace", (COALESCE("completed_at", "created_at")), "id"))sql"},
    {"0029_history_listing_indexes", 0, R"sql(DROP INDEX IF EXISTS "idx_dead_letter_failed_at")sql", R"sql(DROP INDEX IF EXISTS "idx_dead_letter_failed_at")sql"},
    {"0029_history_listing_indexes", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_failed_at" ON "dead_letter" ("failed_at", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_dead_letter_failed_at" ON "dead_letter" ("failed_at", "id"))sql"},
    {"0030_archive_status_counts", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_queue_status" ON "archived_jobs" ("namespace", "queue", "status", "id"))sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_queue_status" ON "archived_jobs" ("namespace", "queue", "status", "id"))sql"},
    {"0030_archive_status_counts", 0, std::nullopt, R"sql(ALTER TABLE archived_jobs SET (autovacuum_vacuum_insert_scale_factor = 0.02, autovacuum_vacuum_insert_threshold = 1000))sql"},
    {"0031_namespaced_status_counts", 0, R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_ns_queue_status")sql", R"sql(DROP INDEX IF EXISTS "idx_archived_jobs_ns_queue_status")sql"},
    {"0031_namespaced_status_counts", 0, R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_queue_status" ON "archived_jobs" ("namespace", "queue", "status", "id") WHERE "namespace" IS NOT NULL)sql", R"sql(CREATE INDEX IF NOT EXISTS "idx_archived_jobs_ns_queue_status" ON "archived_jobs" ("namespace", "queue", "status", "id") WHERE "namespace" IS NOT NULL)sql"},
};
// clang-format on

std::vector<Expected> expected_for(std::string_view migration, SqlDialect dialect) {
  // Keeps the table's order, which is part of what is tested. 0018_periodic_task_namespace shows
  // why: it creates periodic_tasks_ns, copies the rows, drops periodic_tasks, renames the copy and
  // then builds the identity index. A drop before the copy would lose the rows, and a rename
  // before the drop would meet a name still in use. 0020_queue_state_namespace follows the same
  // five steps.
  std::vector<Expected> out;
  // Scans the whole table at every call. A name without rows gives an empty list and no error, so
  // the caller has to check names before it relies on the result.
  for (const Expected& e : kExpected) {
    // PostgreSQL takes every row of the migration, SQLite only those with a text.
    // 0030_archive_status_counts has two rows and the second has none for SQLite, so the result
    // has 2 entries for PostgreSQL and 1 for SQLite. Without the test on e.sqlite an empty
    // optional would reach the dereference in the comparison below.
    if (e.migration == migration && (dialect == SqlDialect::Postgres || e.sqlite)) out.push_back(e);
  }
  return out;
}

// Works from the outside in: number of migrations, names in order, number of statements, then each
// text with its tolerate value. A migration or statement without its row here fails on a count
// before its text is looked at. The ledger stores only a version and a time, not the SQL, so a
// database that has applied a migration does not notice a later edit of it. A schema change
// therefore belongs in a new migration with new rows at the end, not in the text of an old one.
TEST(CoreMigrationTexts, EveryStatementOfBothDialects) {
  // Holds one entry per run of equal neighbours, not per distinct name, so it also checks that the
  // table is grouped.
  std::vector<std::string_view> expected_names;
  for (const Expected& e : kExpected) {
    // empty() has to be asked first, as back() on an empty vector is undefined. Rows named 0001,
    // 0001, 0002 give the list 0001, 0002. A stray 0001 row after those of 0002 would be entered a
    // second time, and the size check that follows would fail.
    if (expected_names.empty() || expected_names.back() != e.migration) expected_names.push_back(e.migration);
  }
  // Kept in a local for the whole test, because m below refers to an object reached through this
  // list.
  const MigrationList list = core_migrations();
  // Fatal, since the loop uses positions of list to index expected_names and would read past the
  // end of a shorter one.
  ASSERT_EQ(list.size(), expected_names.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Later migrations replace what earlier ones built, while the earlier rows keep their old
    // text. 0031_namespaced_status_counts drops the index that 0030 made and builds it again with
    // WHERE "namespace" IS NOT NULL, and 0028_claim_order_index does the same to idx_jobs_dequeue
    // to append id. The drop cannot be left out: CREATE INDEX IF NOT EXISTS looks only at the
    // name, so it would find the old index and leave its definition unchanged.
    const Migration& m = *list[i];
    // Compared by position because migrations depend on those before them:
    // 0017_unique_key_namespace drops a unique index that 0001_initial creates, and 0026 adds a
    // column to the table that 0022 creates. The message counts from 1, which matches the number
    // in the name, so position 4 is 0004_postgres_tuning. Fatal, because a wrong name would make
    // the lookup below return rows of another migration or none.
    ASSERT_EQ(m.name(), expected_names[i]) << "position " << i + 1;
    // One Migration object serves both engines and is asked for each dialect in turn, so a mistake
    // in one dialect's text is reported even when the other is right, unless the counts already
    // differ.
    for (SqlDialect dialect : {SqlDialect::Sqlite, SqlDialect::Postgres}) {
      const bool pg = dialect == SqlDialect::Postgres;
      // The lists for 0017, 0018 and 0020 end in a unique index over (namespace IS NULL),
      // COALESCE(namespace, '') and a name or key. Both namespace parts are needed. A unique index
      // treats NULLs as different from one another, so the bare column would admit two equal rows
      // without a namespace. COALESCE alone would close that gap but make a missing namespace
      // equal to the empty one; the IS NULL part keeps these two apart.
      const std::vector<MigrationStatement> got = m.up(dialect);
      // In 0001_initial the order runs from tables to added columns, then indexes, then the
      // has_deps update and the drop of job_payloads. idx_jobs_namespace and
      // idx_jobs_subscription_status use columns that the CREATE TABLE text of jobs lacks, so
      // placed above the adds they would fail on a fresh database. The update needs the has_deps
      // column and also the job_dependencies table it selects from.
      const std::vector<Expected> want = expected_for(m.name(), dialect);
      // Fatal, so that want[k] stays within range in the loop. Both sizes may be 0: for
      // 0004_postgres_tuning on SQLite the loop does not run and there is nothing to compare. The
      // suffix in the message tells which dialect failed.
      ASSERT_EQ(got.size(), want.size()) << m.name() << (pg ? " pg" : " sqlite");
      // k counts within the list of one dialect, not within the table, so the # number in a
      // message has to be counted among that dialect's rows of the migration, starting at 1.
      for (std::size_t k = 0; k < got.size(); ++k) {
        // Every character counts, down to the blanks inside the parentheses of a CREATE TABLE.
        // Some rows quote their names and some do not: idx_jobs_dequeue is quoted, while the
        // identity indexes over COALESCE(namespace, '') and the SET (...) statements of 0004 are
        // written bare. A change that quotes names everywhere would have to change those rows too.
        // The optional can be dereferenced because expected_for left out the rows without a SQLite
        // text.
        EXPECT_EQ(got[k].sql, pg ? want[k].pg : *want[k].sqlite) << m.name() << " #" << k + 1;
        // Checked on its own because the SQL text does not show it: an ADD COLUMN with the right
        // text and a 0 here would pass the comparison above. PostgreSQL rows carry the same 1 as
        // SQLite rows, although their IF NOT EXISTS already covers a column that is present.
        EXPECT_EQ(got[k].tolerate, want[k].tolerate) << m.name() << " #" << k + 1;
      }
    }
  }
}

// The ledger table has no row in kExpected, as none of the migrations creates it. It has to exist
// before the first migration can be recorded, so its statements come from functions of their own
// and are pinned here.
TEST(LedgerTexts, BothDialects) {
  // IF NOT EXISTS lets the statement run again on a database that already has its ledger. The
  // primary key on version means that a migration can be recorded only once.
  EXPECT_EQ(
      migrations_table_statement("schema_migrations", SqlDialect::Sqlite),
      R"(CREATE TABLE IF NOT EXISTS "schema_migrations" ( "version" text NOT NULL PRIMARY KEY, "applied_at" integer NOT NULL ))");
  // bigint is needed on PostgreSQL: the time 1700000000123 used in the insert below is far beyond
  // 2147483647, the largest value of its 32-bit integer type.
  EXPECT_EQ(
      migrations_table_statement("schema_migrations", SqlDialect::Postgres),
      R"(CREATE TABLE IF NOT EXISTS "schema_migrations" ( "version" text NOT NULL PRIMARY KEY, "applied_at" bigint NOT NULL ))");
  // The query and the insert have the same text in both dialects, so each turn expects the same
  // literal.
  for (SqlDialect dialect : {SqlDialect::Sqlite, SqlDialect::Postgres}) {
    // The ledger's name is an argument, and a name other than the core one is used here to show
    // that it is not fixed. The query has no ORDER BY, so a caller cannot rely on the order of the
    // versions it gets.
    EXPECT_EQ(applied_versions_query("workflow_schema_migrations", dialect),
              R"(SELECT "version" FROM "workflow_schema_migrations")");
    // version holds the whole migration name, not just its number. Name and time stand in the text
    // as literals, not as bound parameters, so the name's characters matter. 0001_initial has
    // nothing to escape, which is why one text fits both dialects; a quote or a backslash in it
    // would call for different literals. The naming rule tested below keeps such characters out.
    EXPECT_EQ(migration_record_insert("schema_migrations", "0001_initial", 1700000000123, dialect),
              R"(INSERT INTO "schema_migrations" ("version", "applied_at") VALUES ('0001_initial', 1700000000123))");
  }
}

// Calls the two builders directly. No core migration drops a column, so this is the one place in
// these tests where the DROP COLUMN text and its tolerate value are seen.
TEST(ColumnStatementBuilders, AddAndDrop) {
  // One definition serves both dialects. Int32 is printed as integer on either engine, unlike
  // 64-bit columns such as expires_at, which become bigint on PostgreSQL. The true yields NOT NULL
  // and the literal yields DEFAULT 0. These two belong together when a column is added: SQLite
  // refuses a NOT NULL column without a default, and PostgreSQL does so when the table has rows.
  ColumnDef cancel{"cancel_requested", ColumnKind::Int32, true, SqlLiteral{std::int64_t{0}}, false};
  struct Case {
    // Holds the whole statement, so text and tolerate are checked on the result of a single call.
    MigrationStatement got;
    std::string_view sql;
    // 1 for an added column and 2 for a dropped one, the same in both dialects. The values differ
    // because the harmless outcomes differ: an add may find its column already there, a drop may
    // find it already gone.
    std::uint8_t tolerate;
  };
  // Within each pair the dialects differ only in the guard. PostgreSQL can say IF NOT EXISTS or IF
  // EXISTS for a column, while SQLite has neither for ALTER TABLE, so there a repeated add or drop
  // is an error of the statement itself.
  const Case cases[] = {
      {add_column_statement(SqlDialect::Sqlite, "jobs", cancel),
       R"(ALTER TABLE "jobs" ADD COLUMN "cancel_requested" integer NOT NULL DEFAULT 0)", 1},
      {add_column_statement(SqlDialect::Postgres, "jobs", cancel),
       R"(ALTER TABLE "jobs" ADD COLUMN IF NOT EXISTS "cancel_requested" integer NOT NULL DEFAULT 0)", 1},
      {drop_column_statement(SqlDialect::Sqlite, "workflow_nodes", "fan_in_data"),
       R"(ALTER TABLE "workflow_nodes" DROP COLUMN "fan_in_data")", 2},
      {drop_column_statement(SqlDialect::Postgres, "workflow_nodes", "fan_in_data"),
       R"(ALTER TABLE "workflow_nodes" DROP COLUMN IF EXISTS "fan_in_data")", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.sql, c.sql);
    // The SQL goes into the message because two cases share each tolerate value, and the number
    // alone would not tell which one failed.
    EXPECT_EQ(c.got.tolerate, c.tolerate) << c.sql;
  }
}

// literal_sql returns a complete literal with its quotes, ready to be put into a statement. The
// dialect matters because a backslash is an ordinary character in a SQLite string but an escape
// character in PostgreSQL's E'...' form.
TEST(LiteralRendering, StringsEscapePerDialect) {
  struct Case {
    // The expected texts are themselves written with C++ escapes, so they hold fewer backslashes
    // than they show: the value "\\" is a single backslash, and "E'\\\\'" is E, a quote, two
    // backslashes and a quote.
    std::string_view value, sqlite, pg;
  };
  // For it's, SQLite doubles the quote and gives 'it''s', while PostgreSQL switches to E'it\'s'. A
  // single backslash stays as it is for SQLite, '\', and is doubled for PostgreSQL, E'\\'. A value
  // with neither character, codel:% or the empty string, gives the same plain literal in both,
  // without the E. The percent sign is left alone, so escaping LIKE wildcards is up to whoever
  // builds the pattern.
  const Case cases[] = {
      {"codel:%", "'codel:%'", "'codel:%'"},
      {"\\", "'\\'", "E'\\\\'"},
      {"it's", "'it''s'", "E'it\\'s'"},
      {"", "''", "''"},
  };
  // These rules explain the two texts of the update in 0011_dlq_shed. Its pattern is rate\_limit:%
  // with the backslash as ESCAPE character, because a bare underscore in LIKE matches any one
  // character and would also accept rate-limit:. SQLite shows the pattern as 'rate\_limit:%' and
  // PostgreSQL as E'rate\\_limit:%'; once parsed, both are the same pattern.
  for (const Case& c : cases) {
    EXPECT_EQ(literal_sql(c.value, SqlDialect::Sqlite), c.sqlite) << c.value;
    EXPECT_EQ(literal_sql(c.value, SqlDialect::Postgres), c.pg) << c.value;
  }
  // 0.8 has no exact binary value, so the short form has to be printed and not a long expansion
  // such as 0.80000000000000004. The default of half_open_success_rate is compared as text and
  // depends on this.
  EXPECT_EQ(literal_sql(0.8, SqlDialect::Postgres), "0.8");
  // A bool has to be rendered as a keyword and not as the number 1. Boolean defaults such as those
  // of enabled and paused read TRUE and FALSE in both dialects.
  EXPECT_EQ(literal_sql(true, SqlDialect::Sqlite), "TRUE");
  // A double quote inside a name is doubled, so a"b becomes "a""b". No dialect is passed, as both
  // engines quote identifiers in this same way.
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

// The accepted form, as far as the cases show it, is four digits, an underscore and then at least
// one character out of small letters, digits and underscores. The fixed width matters beyond
// looks: it makes sorting the names as text give the order of the migrations. The narrow set of
// characters matters because the name is written into the ledger's INSERT as a literal.
TEST(MigrationNames, OnlyTheLedgerSafeForm) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  // 9999_a1_b shows that digits and further underscores are allowed after the first one. The
  // refused names fail for different reasons: 001_initial has three digits, 0001initial lacks the
  // underscore, 0001_ has nothing after it, 0001_Initial has a capital, and 0001_x y has a blank.
  // 0001_x'); -- would close the string and the value list of the INSERT and turn the rest of the
  // line into a comment.
  const Case cases[] = {
      {"0001_initial", true},  {"0004_postgres_tuning", true}, {"9999_a1_b", true},
      {"001_initial", false},  {"0001initial", false},         {"0001_", false},
      {"0001_Initial", false}, {"0001_x'); --", false},        {"0001_x y", false},
  };
  // Not fatal, so a changed rule shows all the names it treats differently in one run.
  for (const Case& c : cases) EXPECT_EQ(is_valid_migration_name(c.name), c.valid) << c.name;
}

// checked_migration_list ends the process on a bad name and does not return an error, so only a
// death test can observe it. The suite's name ends in DeathTest because GoogleTest runs suites
// with that ending before the others, ahead of tests that may leave threads behind.
TEST(MigrationNamesDeathTest, ListWithABadNameIsRefused) {
  // Gives no statements for either dialect. The valid entry uses it as well, so the second name is
  // the only thing in the list that can be refused.
  auto bad = [](SqlDialect) { return std::vector<MigrationStatement>{}; };
  // The block runs in a child process, which has to end abnormally and print a text that matches
  // the last argument to stderr; the test process itself goes on. 0001_ok comes first to show that
  // the check does not stop at the first entry. If the call returned normally, the block would
  // reach its end and the test would fail.
  EXPECT_DEATH(
      {
        MigrationList list;
        list.push_back(make_migration("0001_ok", bad));
        list.push_back(make_migration("0002_x'); DROP TABLE jobs; --", bad));
        checked_migration_list(std::move(list));
      },
      "invalid migration name");
}

}  // namespace
}  // namespace tarvok
