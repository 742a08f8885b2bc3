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
#include <string_view>

#include "job/job.hpp"

namespace {

// A job document as a Redis queue of no-op tasks stores it (copied from a job key): pickled empty
// arguments, the defaults of enqueue, millisecond timestamps.
constexpr std::string_view kQueuedNoopJob =
    R"({"id":"01a27fbd-e31a-79c1-87da-b09948040fab","queue":"default","task_name":"noop","payload":[128,5,)"
    R"(149,6,0,0,0,0,0,0,0,41,125,148,134,148,46],"status":"Pending","priority":0,)"
    R"("created_at":1797439480602,"scheduled_at":1797439480602,"started_at":null,"completed_at":null,)"
    R"("retry_count":0,"max_retries":3,"result":null,"error":null,"timeout_ms":300000,"unique_key":null,)"
    R"("progress":null,"metadata":null,"notes":null,"cancel_requested":false,"expires_at":null,)"
    R"("result_ttl_ms":null,"namespace":null,"has_deps":false,"debounce_key":null,"enqueued_by":null})";

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string_view text = argc > 2 ? std::string_view(argv[2]) : kQueuedNoopJob;
  int read = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) read += tarvok::decode_job(text).has_value();
  const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d of %d read, %.0f ns per read, %zu bytes\n", read, count, count > 0 ? ns / count : 0.0, text.size());
  return read == count ? 0 : 1;
}
