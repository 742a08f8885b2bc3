/*
 * Copies the shared fields between a job record and a job message, one function for each
 * direction. The message states only the payload's length, so the bytes travel beside it and the
 * way back takes them as a separate argument.
 */
#include "link/job_frame.hpp"

namespace tarvok {

scheduler_message::Job job_frame_from_job(const Job& job, std::vector<std::string> disabled_middleware,
                                          std::optional<std::string> lease) {
  // Positional, so the order must follow the members of scheduler_message::Job; swapping
  // neighbours of one type, such as retry_count and max_retries, would still compile.
  return scheduler_message::Job{job.id,          job.task_name,   job.payload.size(),
                                job.retry_count, job.max_retries, job.queue,
                                job.timeout_ms,  job.namespace_,  std::move(disabled_middleware),
                                job.metadata,    std::move(lease)};
}

std::optional<Job> attached_steps_from_job_frame(const SchedulerMessage& message,
                                                 std::span<const std::uint8_t> payload) {
  const auto* frame = std::get_if<scheduler_message::Job>(&message);
  if (!frame) return std::nullopt;
  Job job;
  job.id = frame->id;
  job.queue = frame->queue;
  job.task_name = frame->task_name;
  job.payload.assign(payload.begin(), payload.end());
  job.status = JobStatus::Running;
  job.retry_count = frame->retry_count;
  job.max_retries = frame->max_retries;
  job.timeout_ms = frame->timeout_ms;
  job.metadata = frame->metadata;
  job.namespace_ = frame->namespace_;
  return job;
}

}  // namespace tarvok
