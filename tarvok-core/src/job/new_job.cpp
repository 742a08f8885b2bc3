/*
 * Binds job creation to the real clock and UUIDv7 source, and reads or settles the origin id kept
 * in job metadata.
 */
#include "job/new_job.hpp"

#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace tarvok {

Job new_job_from_request(EnqueueRequest request) {
  return new_job_from_request(std::move(request), now_ms, new_uuid_v7);
}

std::string origin_job_id_from_metadata(const Job& job) {
  if (job.metadata) {
    if (auto parsed = json::parse_value(*job.metadata)) {
      if (const auto* origin = parsed->find(kOriginJobIdKey)) {
        // An empty string falls through to the job's own id, just as resolve_origin_job_id ignores
        // an empty recorded origin.
        if (const auto* s = origin->as_string(); s && !s->empty()) return *s;
      }
    }
  }
  return job.id;
}

void resolve_origin_job_id(json::Object& metadata, const std::optional<std::string>& explicit_id,
                           std::string_view fallback) {
  // Holds a copy, since `existing` points into the metadata that set() changes below.
  std::string chosen;
  if (explicit_id && !explicit_id->empty()) {
    chosen = *explicit_id;
  } else if (const auto* existing = metadata.find(kOriginJobIdKey);
             existing && existing->as_string() && !existing->as_string()->empty()) {
    chosen = *existing->as_string();
  } else {
    chosen = fallback;
  }
  metadata.set(std::string(kOriginJobIdKey), json::Value(std::move(chosen)));
}

}  // namespace tarvok
