// A stand-in for the Python prefork child, for the pool's C++ tests. Started as
// `<this> -m tarvok.prefork <mode>`; the mode says how it misbehaves:
//   answer        hello, then a success per job whose result is the job's payload
//   twice         like answer, but every success is sent twice
//   hang          hello, then never answers a job; a "cancel" is answered "cancelled"
//   die           hello, then exits at the first job without answering
//   deaf          hello, reads one job, then reads nothing more and never answers
//   commit        hello, then per job a step_commit under the job's lease and, after its step_ack,
//                 a failure whose error is "<failure kind or ok>|<ack error>"
//   commit-stale  the same, but the step_commit carries a lease that is not the job's
//   stale         hello, then a success under a lease that is not the job's
//   silent        never writes anything
//   nonhello      a progress frame first
//   protocol2     a hello for protocol 2, then waits for input to end
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "link/fd_stream.hpp"
#include "link/frame.hpp"

using namespace tarvok;
namespace em = executor_message;
namespace sm = scheduler_message;

namespace {

void send(BufferedWriter& out, const ExecutorMessage& message, const Bytes& payload = {}) {
  if (!write_executor_frame(out, message, payload)) std::_Exit(3);
}

std::optional<SchedulerFrame> next(BufferedReader& in) {
  auto frame = read_scheduler_frame(in);
  if (!frame) return std::nullopt;
  auto* known = std::get_if<SchedulerFrame>(&*frame);
  if (known == nullptr) return next(in);
  return std::move(*known);
}

void wait_for_end(BufferedReader& in) {
  while (next(in)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 3 ? argv[3] : "answer";
  BufferedReader in = fd_reader(UniqueFd(0));
  BufferedWriter out = fd_writer(UniqueFd(1));
  if (mode == "silent") {
    wait_for_end(in);
    return 0;
  }
  if (mode == "nonhello") {
    send(out, em::Progress{"j0", 1, std::nullopt});
    wait_for_end(in);
    return 0;
  }
  const std::uint32_t protocol = mode == "protocol2" ? 2 : 1;
  send(out, em::Hello{"fake", "fake-sdk", "9.9", {"t"}, 1, protocol, {"lease", "steps"}, std::nullopt});
  if (mode == "protocol2") {
    wait_for_end(in);
    return 0;
  }
  while (auto frame = next(in)) {
    if (std::holds_alternative<sm::Shutdown>(frame->message)) return 0;
    if (const auto* cancel = std::get_if<sm::Cancel>(&frame->message)) {
      if (mode == "hang") send(out, em::Cancelled{cancel->job_id, "t", 1, std::nullopt});
      continue;
    }
    const auto* job = std::get_if<sm::Job>(&frame->message);
    if (job == nullptr) continue;
    if (mode == "die") return 7;
    if (mode == "deaf") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (mode == "hang") continue;
    if (mode == "commit" || mode == "commit-stale") {
      const std::optional<std::string> lease = mode == "commit" ? job->lease : std::optional<std::string>("stale");
      send(out, em::StepCommit{job->id, 0, "k", StepKind::Run, std::nullopt, 2, lease}, Bytes{'o', 'k'});
      std::string outcome = "no ack";
      while (auto reply = next(in)) {
        if (const auto* ack = std::get_if<sm::StepAck>(&reply->message)) {
          outcome =
              ack->ok ? std::string("ok") : std::string(ack->failure ? step_failure_kind_name(*ack->failure) : "none");
          outcome += "|" + ack->error.value_or("");
          break;
        }
      }
      send(out, em::Failure{job->id, outcome, job->retry_count, job->max_retries, job->task_name, 1, false, false,
                            job->lease});
      continue;
    }
    const std::optional<std::string> lease = mode == "stale" ? std::optional<std::string>("stale") : job->lease;
    const em::Success success{job->id, frame->payload.size(), job->task_name, 1, lease};
    send(out, success, frame->payload);
    if (mode == "twice") send(out, success, frame->payload);
  }
  return 0;
}
