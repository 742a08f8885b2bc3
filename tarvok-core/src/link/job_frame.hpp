#pragma once
// Between a job record and the job frame that dispatches it over the link.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "job/job.hpp"
#include "link/scheduler_message.hpp"

namespace tarvok {

// The job message for one dispatch of `job`: its payload travels as the frame's payload.
scheduler_message::Job job_frame_from_job(const Job& job, std::vector<std::string> disabled_middleware,
                                          std::optional<std::string> lease);

// The job a dispatch frame describes, for opening its durable steps: the frame's fields and
// `payload`, Running, every other field zero, false or absent; the lease is not kept. Nothing for
// any message other than a job.
std::optional<Job> attached_steps_from_job_frame(const SchedulerMessage& message,
                                                 std::span<const std::uint8_t> payload);

}  // namespace tarvok
