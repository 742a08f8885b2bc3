#pragma once
// The workflow tables (workflow_definitions, workflow_runs, workflow_nodes) and their five
// migrations, recorded in a ledger of their own beside the core schema's.
#include <string_view>
#include <vector>

#include "storage/sql_common/migration.hpp"

namespace tarvok::workflow {

inline constexpr std::string_view kWorkflowLedger = "workflow_schema_migrations";

// A new list of the five workflow migrations, "0001_workflow_initial" to
// "0005_workflow_run_trace_context", in name order.
MigrationList workflow_migrations();

// The statements of each migration for a dialect.
std::vector<MigrationStatement> m0001_workflow_initial(SqlDialect dialect);
std::vector<MigrationStatement> m0002_workflow_indexes(SqlDialect dialect);
std::vector<MigrationStatement> m0003_workflow_run_namespace(SqlDialect dialect);
std::vector<MigrationStatement> m0004_workflow_drop_fan_in_data(SqlDialect dialect);
std::vector<MigrationStatement> m0005_workflow_run_trace_context(SqlDialect dialect);

}  // namespace tarvok::workflow
