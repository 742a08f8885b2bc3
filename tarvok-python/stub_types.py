"""Annotations of the `_tarvok` stub, by qualified name.

Only the types live here; names, order and defaults are read from the extension itself
(stubgen.py). A callable's entry lists its parameters in registration order, without `self` and
without defaults; stubgen refuses an entry whose names differ from the registered ones. Missing
entries are typed `Any`.
"""

Row = "dict[str, Any]"
Rows = f"list[{Row}]"
Tuples = "list[tuple[Any, ...]]"
OptStr = "str | None"
OptInt = "int | None"
Payload = "bytes | bytearray | Sequence[int]"

CALLABLES = {
    # module functions
    "init_logging": "() -> None",
    "reserved_setting_prefixes": "() -> list[str]",
    "derive_step_key": f"(name: str, key: {OptStr}, occurrence: int) -> str",
    # the queue: construction, run control, enqueue, lookup and control of jobs
    "ZeRezur.__new__": (
        f"(db_path: str, workers: int, default_retry: int, default_timeout: int, default_priority: int,"
        f" result_ttl: {OptInt}, backend: str, db_url: {OptStr}, schema: str, pool_size: {OptInt},"
        f" scheduler_poll_interval_ms: int, scheduler_reap_interval: int, scheduler_cleanup_interval: int,"
        f" scheduler_batch_size: {OptInt}, namespace: {OptStr}, push_dispatch: bool | None,"
        f" dlq_auto_retry_delay: {OptInt}, dlq_auto_retry_max: int, retention: dict[str, int] | None,"
        f" auto_migrate: bool, event_sinks: {OptStr}, event_sinks_drain: float)"
    ),
    "ZeRezur.request_shutdown": f"(reason: {OptStr}) -> None",
    "ZeRezur.begin_run": "() -> None",
    "ZeRezur.end_run": "() -> None",
    "ZeRezur.enqueue": (
        f"(task_name: str, payload: {Payload}, queue: str, priority: {OptInt}, delay_seconds: float | None,"
        f" max_retries: {OptInt}, timeout: {OptInt}, unique_key: {OptStr}, metadata: {OptStr}, notes: {OptStr},"
        f" depends_on: list[str] | None, expires: float | None, result_ttl: {OptInt}, debounce_key: {OptStr},"
        f" debounce_window_ms: {OptInt}, debounce_max_wait_ms: {OptInt}, debounce_replace_payload: bool,"
        f" debounce_max_pending: {OptInt}) -> PyJob"
    ),
    "ZeRezur.enqueue_batch": (
        f"(task_names: Sequence[str], payloads: Sequence[{Payload}], queues: list[str] | None,"
        f" priorities: list[int | None] | None, max_retries_list: list[int | None] | None,"
        f" timeouts: list[int | None] | None, delay_seconds_list: list[float | None] | None,"
        f" unique_keys: list[str | None] | None, metadata_list: list[str | None] | None,"
        f" notes_list: list[str | None] | None, expires_list: list[float | None] | None,"
        f" result_ttl_list: list[int | None] | None) -> list[PyJob]"
    ),
    "ZeRezur.get_job": "(job_id: str) -> PyJob | None",
    "ZeRezur.cancel_job": "(job_id: str) -> bool",
    "ZeRezur.request_cancel": "(job_id: str) -> bool",
    "ZeRezur.is_cancel_requested": "(job_id: str) -> bool",
    "ZeRezur.get_dependencies": "(job_id: str) -> list[str]",
    "ZeRezur.get_dependents": "(job_id: str) -> list[str]",
    "ZeRezur.update_progress": "(job_id: str, progress: int) -> None",
    "ZeRezur.requeue_job": "(job_id: str) -> bool",
    # statistics and administration
    "ZeRezur.purge_completed": "(older_than_seconds: int) -> int",
    "ZeRezur.stats": "() -> dict[str, int]",
    "ZeRezur.stats_by_queue": "(queue_name: str) -> dict[str, int]",
    "ZeRezur.count_pending_by_queue": "(queue_name: str) -> int",
    "ZeRezur.stats_all_queues": "() -> dict[str, dict[str, int]]",
    "ZeRezur.pause_queue": "(queue_name: str) -> None",
    "ZeRezur.resume_queue": "(queue_name: str) -> None",
    "ZeRezur.list_paused_queues": "() -> list[str]",
    "ZeRezur.purge_queue": "(queue_name: str) -> int",
    "ZeRezur.revoke_task": "(task_name: str) -> int",
    "ZeRezur.archive_old_jobs": "(older_than_seconds: int) -> int",
    # settings, migrations, retention
    "ZeRezur.get_setting": f"(key: str) -> {OptStr}",
    "ZeRezur.set_setting": "(key: str, value: str) -> None",
    "ZeRezur.set_setting_if": f"(key: str, expected: {OptStr}, value: str) -> bool",
    "ZeRezur.delete_setting": "(key: str) -> bool",
    "ZeRezur.list_settings": "() -> dict[str, str]",
    "ZeRezur.migrate": f"() -> {Row}",
    "ZeRezur.is_migrated": "() -> bool",
    "ZeRezur.min_contract": "() -> int",
    "ZeRezur.set_min_contract": "(level: int) -> None",
    "ZeRezur.effective_retention": f"() -> {OptStr}",
    "ZeRezur.dry_run_retention": "(retention: dict[str, int] | None) -> str",
    # periodic tasks
    "ZeRezur.register_periodic": (
        f"(name: str, task_name: str, cron_expr: str, args: {Payload} | None, queue: str, timezone: {OptStr}) -> None"
    ),
    "ZeRezur.list_periodic": f"() -> {Rows}",
    "ZeRezur.delete_periodic": "(name: str) -> bool",
    "ZeRezur.pause_periodic": "(name: str) -> bool",
    "ZeRezur.resume_periodic": "(name: str) -> bool",
    # listings and dead letters: rows, or a page of rows and the next cursor
    "ZeRezur.list_archived": f"(limit: int, offset: int) -> list[PyJob]",
    "ZeRezur.list_archived_after": f"(limit: int, after: {OptStr}) -> tuple[list[PyJob], {OptStr}]",
    "ZeRezur.list_jobs": (
        f"(status: {OptStr}, queue: {OptStr}, task_name: {OptStr}, limit: int, offset: int,"
        f" namespace: {OptStr}) -> list[PyJob]"
    ),
    "ZeRezur.list_jobs_after": (
        f"(status: {OptStr}, queue: {OptStr}, task_name: {OptStr}, limit: int, after: {OptStr},"
        f" namespace: {OptStr}) -> tuple[list[PyJob], {OptStr}]"
    ),
    "ZeRezur.list_jobs_filtered": (
        f"(status: {OptStr}, queue: {OptStr}, task_name: {OptStr}, metadata_like: {OptStr}, error_like: {OptStr},"
        f" created_after: {OptInt}, created_before: {OptInt}, limit: int, offset: int,"
        f" namespace: {OptStr}) -> list[PyJob]"
    ),
    "ZeRezur.list_jobs_filtered_after": (
        f"(status: {OptStr}, queue: {OptStr}, task_name: {OptStr}, metadata_like: {OptStr}, error_like: {OptStr},"
        f" created_after: {OptInt}, created_before: {OptInt}, limit: int, after: {OptStr},"
        f" namespace: {OptStr}) -> tuple[list[PyJob], {OptStr}]"
    ),
    "ZeRezur.dead_letters": f"(limit: int, offset: int) -> {Rows}",
    "ZeRezur.dead_letters_after": f"(limit: int, after: {OptStr}) -> tuple[{Rows}, {OptStr}]",
    "ZeRezur.dead_letters_by_task": f"(task_name: str, limit: int, offset: int) -> {Rows}",
    "ZeRezur.purge_dead_by_task": "(task_name: str) -> int",
    "ZeRezur.retry_dead": "(dead_id: str) -> str",
    "ZeRezur.purge_dead": "(older_than_seconds: int) -> int",
    "ZeRezur.delete_dead": "(dead_id: str) -> bool",
    "ZeRezur.replay_job": "(job_id: str) -> str",
    "ZeRezur.get_replay_history": f"(job_id: str) -> {Rows}",
    # task logs, metrics, errors
    "ZeRezur.write_task_log": f"(job_id: str, task_name: str, level: str, message: str, extra: {OptStr}) -> None",
    "ZeRezur.get_task_logs": f"(job_id: str) -> {Rows}",
    "ZeRezur.query_task_logs": f"(task_name: {OptStr}, level: {OptStr}, since_seconds: int, limit: int) -> {Rows}",
    "ZeRezur.get_metrics": f"(task_name: {OptStr}, since_seconds: int) -> {Rows}",
    "ZeRezur.get_job_errors": f"(job_id: str) -> {Rows}",
    # workers, locks, circuit breakers
    "ZeRezur.run_worker": (
        f"(task_registry: dict[str, Any], task_configs: list[PyTaskConfig], queues: list[str] | None,"
        f" drain_timeout_secs: {OptInt}, tags: {OptStr}, worker_id: {OptStr}, resources: {OptStr}, threads: int,"
        f" async_concurrency: int, queue_configs: {OptStr}, pool: {OptStr}, app_path: {OptStr},"
        f" mesh_config: {OptStr}) -> None"
    ),
    "ZeRezur.worker_heartbeat": f"(worker_id: str, resource_health: {OptStr}) -> list[str]",
    "ZeRezur.set_worker_status": "(worker_id: str, status: str) -> None",
    "ZeRezur.list_workers": f"() -> {Rows}",
    "ZeRezur.request_worker_drain": "(worker_id: str) -> bool",
    "ZeRezur.list_circuit_breakers": f"() -> {Rows}",
    "ZeRezur.acquire_lock": "(lock_name: str, owner_id: str, ttl_ms: int) -> bool",
    "ZeRezur.release_lock": "(lock_name: str, owner_id: str) -> bool",
    "ZeRezur.extend_lock": "(lock_name: str, owner_id: str, ttl_ms: int) -> bool",
    "ZeRezur.get_lock_info": f"(lock_name: str) -> {Row} | None",
    # event sinks and the dashboard audit
    "ZeRezur.event_sink_stats": f"() -> {Rows}",
    "ZeRezur.start_dashboard_audit": "(retention_days: int) -> None",
    "ZeRezur.record_dashboard_action": f"(method: str, path: str, status: int, username: {OptStr}) -> None",
    "ZeRezur.close_dashboard_audit": "() -> None",
    # topics
    "ZeRezur.publish": (
        f"(topic: str, payload: bytes, idempotency_key: {OptStr}, metadata: {OptStr}, notes: {OptStr},"
        f" priority: {OptInt}, delay_seconds: float | None, max_retries: {OptInt}, timeout: {OptInt},"
        f" expires: float | None, result_ttl: {OptInt}) -> list[PyJob]"
    ),
    "ZeRezur.declare_topic": f"(name: str, mode: str, retention_ms: {OptInt}) -> None",
    "ZeRezur.list_declared_topics": f"() -> {Tuples}",
    "ZeRezur.register_subscription": (
        f"(topic: str, subscription_name: str, task_name: str, queue: str, durable: bool,"
        f" owner_worker_id: {OptStr}, priority: {OptInt}, max_retries: {OptInt}, timeout_ms: {OptInt},"
        f" mode: str) -> None"
    ),
    "ZeRezur.list_subscriptions": f"(topic: {OptStr}) -> {Tuples}",
    "ZeRezur.unsubscribe": "(topic: str, subscription_name: str) -> bool",
    "ZeRezur.set_subscription_active": "(topic: str, subscription_name: str, active: bool) -> bool",
    "ZeRezur.read_topic_messages": f"(topic: str, subscription_name: str, limit: int) -> {Tuples}",
    "ZeRezur.ack_topic_cursor": "(topic: str, subscription_name: str, cursor: str) -> bool",
    "ZeRezur.lease_topic_messages": f"(topic: str, subscription_name: str, limit: int, visibility_ms: int) -> {Tuples}",
    "ZeRezur.ack_message": "(topic: str, subscription_name: str, message_id: str) -> bool",
    "ZeRezur.nack_message": "(topic: str, subscription_name: str, message_id: str) -> bool",
    "ZeRezur.topic_backlog_stats": f"() -> {Tuples}",
    "ZeRezur.topic_log_stats": f"() -> {Tuples}",
    "ZeRezur.reap_ephemeral_subscriptions": f"(worker_id: {OptStr}) -> int",
    # durable steps
    "ZeRezur.supports_steps": "() -> bool",
    "ZeRezur.inherited_worker_steps": "() -> WorkerSteps | None",
    "WorkerSteps.open_step_session": "(job_id: str, attempt: int) -> StepSession",
    "AttachedSteps.__new__": f"(relay: Any, job_frame: str, snapshot: {Payload}, supported: bool)",
    "AttachedSteps.open_step_session": "(job_id: str, attempt: int) -> StepSession",
    "StepSession.begin_run": f"(name: str, key: {OptStr}) -> StepDecision",
    "StepSession.commit_run": "(decision: StepDecision, encoded: bytes) -> None",
    "StepSession.sleep_for": f"(duration_ms: int, name: {OptStr}, key: {OptStr}) -> StepSleepOutcome",
    "StepSession.sleep_until": f"(wake_at: int, name: {OptStr}, key: {OptStr}) -> StepSleepOutcome",
    "StepSession.run_key": "() -> str",
    "StepSession.idempotency_key": "(step_key: str) -> str",
    "StepSession.finish": "() -> None",
    # task configuration
    "PyTaskConfig.__new__": (
        f"(name: str, max_retries: {OptInt}, retry_backoff: float, timeout: int, priority: int, rate_limit: {OptStr},"
        f" queue: str, circuit_breaker_threshold: {OptInt}, circuit_breaker_window: {OptInt},"
        f" circuit_breaker_cooldown: {OptInt}, retry_delays: Sequence[float] | None, max_retry_delay: {OptInt},"
        f" max_concurrent: {OptInt}, circuit_breaker_half_open_probes: {OptInt},"
        f" circuit_breaker_half_open_success_rate: float | None, max_in_flight_per_task: {OptInt},"
        f" retry_budget: {OptStr}, on_excess: {OptStr})"
    ),
    # attached executors
    "Executor.__new__": (
        f"(address: str, app_path: str, tasks: list[str], slots: int, token: {OptStr}, executor_id: {OptStr},"
        f" tls_ca: {OptStr}, tls_cert: {OptStr}, tls_key: {OptStr})"
    ),
    "Executor.is_running": "() -> bool",
    "Executor.wait": "(timeout_ms: int) -> bool",
    "Executor.stop": "() -> None",
    "Executor.shutdown": "() -> None",
    # coroutine dispatch
    "PyResultSender.try_report_success": "(job_id: str, task_name: str, result: bytes, wall_time_ns: int) -> bool",
    "PyResultSender.try_report_failure": (
        "(job_id: str, task_name: str, error: str, retry_count: int, max_retries: int, wall_time_ns: int,"
        " should_retry: bool) -> bool"
    ),
    "PyResultSender.try_report_cancelled": "(job_id: str, task_name: str, wall_time_ns: int) -> bool",
    "PyResultSender.try_report_slept": "(job_id: str, task_name: str, wake_at: int, wall_time_ns: int) -> bool",
    "PyJobPermit.release": "() -> None",
    # workflows
    "PyWorkflowBuilder.__new__": "()",
    "PyWorkflowBuilder.add_step": (
        f"(name: str, task_name: str, after: list[str] | None, queue: {OptStr}, max_retries: {OptInt},"
        f" timeout_ms: {OptInt}, priority: {OptInt}, args_template: {OptStr}, kwargs_template: {OptStr},"
        f" fan_out: {OptStr}, fan_in: {OptStr}, condition: {OptStr}) -> None"
    ),
    "PyWorkflowBuilder.step_count": "() -> int",
    "PyWorkflowBuilder.step_names": "() -> list[str]",
    "PyWorkflowBuilder.serialize": "() -> tuple[bytes, str]",
    "PyWorkflowRunStatus.node_statuses": f"() -> dict[str, {Row}]",
    "ZeRezur.submit_workflow": (
        f"(name: str, version: int, dag_bytes: bytes | bytearray, step_metadata_json: str,"
        f" node_payloads: dict[str, bytes], queue_default: str, params_json: {OptStr},"
        f" deferred_node_names: Sequence[str] | None, parent_run_id: {OptStr}, parent_node_name: {OptStr},"
        f" cache_hit_nodes: dict[str, str] | None, traceparent: {OptStr}, tracestate: {OptStr}) -> PyWorkflowHandle"
    ),
    "ZeRezur.get_workflow_run_status": "(run_id: str) -> PyWorkflowRunStatus",
    "ZeRezur.get_workflow_run_detail": "(run_id: str) -> tuple[PyWorkflowRun, list[PyWorkflowRunNode]]",
}

ATTRIBUTES = {
    **{f"PyJob.{name}": "str" for name in ("id", "queue", "task_name", "status")},
    **{f"PyJob.{name}": "int" for name in ("priority", "retry_count", "max_retries", "created_at", "timeout_ms")},
    **{f"PyJob.{name}": OptInt for name in ("scheduled_at", "started_at", "completed_at")},
    **{f"PyJob.{name}": OptStr for name in ("error", "unique_key", "metadata", "notes", "namespace", "enqueued_by")},
    "PyJob.progress": OptInt,
    "PyJob.payload_bytes": "bytes",
    "PyJob.result_bytes": "bytes | None",
    "PyTaskConfig.max_retries": "int | None",
    **{f"PyTaskConfig.{name}": "int" for name in ("timeout", "priority")},
    **{f"PyTaskConfig.{name}": "str" for name in ("name", "queue")},
    "PyTaskConfig.retry_backoff": "float",
    **{
        f"PyTaskConfig.{name}": OptInt
        for name in (
            "circuit_breaker_threshold",
            "circuit_breaker_window",
            "circuit_breaker_cooldown",
            "max_retry_delay",
            "max_concurrent",
            "circuit_breaker_half_open_probes",
            "max_in_flight_per_task",
        )
    },
    **{f"PyTaskConfig.{name}": OptStr for name in ("rate_limit", "retry_budget", "on_excess")},
    "PyTaskConfig.retry_delays": "list[float] | None",
    "PyTaskConfig.circuit_breaker_half_open_success_rate": "float | None",
    "StepDecision.memoized": "bytes | None",
    "StepDecision.step_key": "str",
    "StepDecision.idempotency_key": "str",
    "StepSleepOutcome.elapsed": "bool",
    "StepSleepOutcome.step_key": "str",
    "StepSleepOutcome.wake_at": "int",
    "WorkerSteps.owner": "str",
    **{f"Executor.{name}": "str" for name in ("scheduler_id", "executor_id", "peer")},
    **{f"PyWorkflowHandle.{name}": "str" for name in ("run_id", "name", "definition_id")},
    **{f"PyWorkflowRunStatus.{name}": "str" for name in ("run_id", "state")},
    **{f"PyWorkflowRunStatus.{name}": OptInt for name in ("started_at", "completed_at")},
    "PyWorkflowRunStatus.error": OptStr,
    **{f"PyWorkflowRun.{name}": "str" for name in ("id", "definition_id", "state")},
    **{f"PyWorkflowRun.{name}": OptInt for name in ("started_at", "completed_at")},
    **{f"PyWorkflowRun.{name}": OptStr for name in ("params", "error", "parent_run_id", "parent_node_name")},
    "PyWorkflowRun.created_at": "int",
    **{f"PyWorkflowRunNode.{name}": "str" for name in ("node_name", "status")},
    **{
        f"PyWorkflowRunNode.{name}": OptInt
        for name in (
            "fan_out_count",
            "started_at",
            "completed_at",
            "compensation_started_at",
            "compensation_completed_at",
        )
    },
    **{
        f"PyWorkflowRunNode.{name}": OptStr
        for name in ("job_id", "result_hash", "error", "compensation_job_id", "compensation_error")
    },
}
