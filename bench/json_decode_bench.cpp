// Instructions per read of a typical job document, for callgrind (repeatable counts where the VM's
// clock is not). Built by hand, against any checkout, so that two trees compare on the same flags
// (each command on one line):
//
//   tree=/path/to/checkout
//   g++ -std=c++23 -O3 -DNDEBUG -I$tree/tarvok-core/src bench/json_decode_bench.cpp
//     $tree/tarvok-core/src/json/*.cpp $tree/tarvok-core/src/job/job.cpp -lfmt -o /tmp/json_decode_bench
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out --collect-atstart=no
//     --toggle-collect='tarvok::decode_job*' /tmp/json_decode_bench 1000
//   callgrind_annotate /tmp/cg.out | head     # Ir of the decodes; divide by the count given
//
// A second argument replaces the document (one copied from a job key, say). Without valgrind it
// prints nanoseconds per read, which only a quiet machine makes meaningful.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "job/job.hpp"

namespace {

// A job as a drain of no-op tasks on Redis holds it once claimed: pickled empty arguments, the
// defaults of enqueue (default namespace, so none named), millisecond timestamps.
tarvok::Job running_noop_job() {
  tarvok::Job job;
  job.id = "019b2812-4c1e-7a3b-9f0d-5e6c7b8a9d01";
  job.queue = "default";
  job.task_name = "noop";
  job.payload = {128, 5, 149, 6, 0, 0, 0, 0, 0, 0, 0, 41, 125, 148, 134, 148, 46};
  job.status = tarvok::JobStatus::Running;
  job.created_at = 1765900000123;
  job.scheduled_at = 1765900000123;
  job.started_at = 1765900000456;
  job.max_retries = 3;
  job.timeout_ms = 300000;
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const tarvok::Job want = running_noop_job();
  const std::string text = argc > 2 ? std::string(argv[2]) : tarvok::encode_job_json(want);
  int read = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) read += tarvok::decode_job(text).has_value();
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d of %d read, %.0f ns per read, %zu bytes\n", read, count, count > 0 ? ns / count : 0.0, text.size());
  return read == count ? 0 : 1;
}
