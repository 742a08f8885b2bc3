#pragma once
// The workflow tables as the statements name them: a constant per column and `all`, the column
// order every SELECT (and the INSERT, for nodes) follows. `namespace_` of the runs is written and
// filtered on but never selected, so it is not in `all`.
#include <array>
#include <string_view>

#include "storage/sql/sql.hpp"

namespace tarvok::workflow::tables {

using sql::Column;

namespace definitions {
inline constexpr std::string_view table = "workflow_definitions";
inline constexpr Column id{table, "id"};
inline constexpr Column name{table, "name"};
inline constexpr Column version{table, "version"};
inline constexpr Column dag_data{table, "dag_data"};
inline constexpr Column step_metadata{table, "step_metadata"};
inline constexpr Column created_at{table, "created_at"};
inline constexpr std::array<Column, 6> all{id, name, version, dag_data, step_metadata, created_at};
}  // namespace definitions

// The run columns under a table name or alias: "workflow_runs" alone, "r" where the definitions
// are joined.
struct RunColumns {
  std::string_view table;
  Column id{table, "id"};
  Column definition_id{table, "definition_id"};
  Column params{table, "params"};
  Column state{table, "state"};
  Column started_at{table, "started_at"};
  Column completed_at{table, "completed_at"};
  Column error{table, "error"};
  Column parent_run_id{table, "parent_run_id"};
  Column parent_node_name{table, "parent_node_name"};
  Column created_at{table, "created_at"};
  Column namespace_{table, "namespace"};
  Column traceparent{table, "traceparent"};
  Column tracestate{table, "tracestate"};
  constexpr std::array<Column, 12> all() const {
    return {id,    definition_id, params,           state,      started_at,  completed_at,
            error, parent_run_id, parent_node_name, created_at, traceparent, tracestate};
  }
};

inline constexpr std::string_view runs_table = "workflow_runs";
inline constexpr RunColumns runs{runs_table};
// The aliases of the joined listings.
inline constexpr RunColumns r{"r"};
inline constexpr Column d_id{"d", "id"};
inline constexpr Column d_name{"d", "name"};

namespace nodes {
inline constexpr std::string_view table = "workflow_nodes";
inline constexpr Column id{table, "id"};
inline constexpr Column run_id{table, "run_id"};
inline constexpr Column node_name{table, "node_name"};
inline constexpr Column job_id{table, "job_id"};
inline constexpr Column status{table, "status"};
inline constexpr Column result_hash{table, "result_hash"};
inline constexpr Column fan_out_count{table, "fan_out_count"};
inline constexpr Column started_at{table, "started_at"};
inline constexpr Column completed_at{table, "completed_at"};
inline constexpr Column error{table, "error"};
inline constexpr Column compensation_job_id{table, "compensation_job_id"};
inline constexpr Column compensation_started_at{table, "compensation_started_at"};
inline constexpr Column compensation_completed_at{table, "compensation_completed_at"};
inline constexpr Column compensation_error{table, "compensation_error"};
inline constexpr std::array<Column, 14> all{id,
                                            run_id,
                                            node_name,
                                            job_id,
                                            status,
                                            result_hash,
                                            fan_out_count,
                                            started_at,
                                            completed_at,
                                            error,
                                            compensation_job_id,
                                            compensation_started_at,
                                            compensation_completed_at,
                                            compensation_error};
}  // namespace nodes

}  // namespace tarvok::workflow::tables
