// Frames over real pipes and sockets: every ProtocolError a reader or writer can give, the limits
// at their edges, frames of unknown types passed over on the executor side only, and a write to a
// peer that has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "link/fd_stream.hpp"
#include "link/frame.hpp"
#include "link/unknown_frame_warnings.hpp"
#include "support/log_capture.hpp"
#include "util/overloaded.hpp"

namespace tarvok {
namespace {

namespace em = executor_message;
namespace sm = scheduler_message;

// Each TEST_P below runs once for every value. A new value also needs a branch in open_link and a
// name in the suite's lambda, since both treat whatever is not Pipe as a socket.
enum class Transport { Pipe, Socket };

// Each end is owned separately, so a test can hand one to a thread, or close one, while the other
// stays open. End of stream is seen on the read end only once the write end has been closed.
struct Ends {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Gives both kinds of link the same one-way shape. A pipe has fixed roles, fds[0] for reading and
// fds[1] for writing. A socket pair works in both directions, so the choice there is free and the
// tests simply never write to read_end.
Ends open_link(Transport t) {
  int fds[2];
  if (t == Transport::Pipe) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[1]), UniqueFd(fds[0])};
}

// The span borrows the characters of the string. A temporary, as in bytes_of("abc"), lives until
// the end of the full expression, which is long enough for a call argument but not for a span kept
// in a variable.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A reader over a link whose other end is fed `bytes` by a thread and then closed.
class FedReader {
 public:
  // Writing happens on a thread because the input may be larger than the link can hold, 64 MiB in
  // one test. A write made here would block for good, as nobody reads until the constructor has
  // returned.
  FedReader(Transport t, std::string bytes) {
    auto ends = open_link(t);
    reader_.emplace(fd_reader(std::move(ends.read_end)));
    feeder_ = std::jthread([fd = std::move(ends.write_end), bytes = std::move(bytes)]() mutable {
      auto writer = fd_writer(std::move(fd));
      (void)writer.write_all(bytes_of(bytes));
      (void)writer.flush();
    });
  }
  BufferedReader& operator*() { return *reader_; }

 private:
  std::optional<BufferedReader> reader_;
  // Declared after reader_ so that it is destroyed first: the thread is joined while the read end
  // is still open. A test that stops reading early must therefore leave no more unread bytes than
  // the link can hold, or the join waits forever.
  std::jthread feeder_;
};

// The number is the size of the payload really read, not the length the header declared, so the
// expected strings check the bytes taken from the link.
std::string frame_summary(const ExecutorFrame& f) {
  return fmt::format("{} +{}", executor_message_type_name(f.message), f.payload.size());
}

// Reads scheduler-side frames until the first error; each frame as "type +payload size".
std::vector<std::string> read_all_wire(Transport t, std::string bytes) {
  // The last string is always an error, because the loop has no other way out. An orderly end
  // counts as one too and shows up as kClosed, so a list ending in kClosed means that all the
  // input was consumed at frame boundaries.
  FedReader reader(t, std::move(bytes));
  std::vector<std::string> out;
  while (true) {
    auto frame = read_wire_frame(*reader);
    if (!frame) {
      out.push_back(frame.error().display());
      return out;
    }
    out.push_back(frame_summary(*frame));
  }
}

// The same on the executor side; a passed-over frame as "passed over <type>".
std::vector<std::string> read_all_scheduler(Transport t, std::string bytes) {
  FedReader reader(t, std::move(bytes));
  std::vector<std::string> out;
  while (true) {
    auto frame = read_scheduler_frame(*reader);
    if (!frame) {
      out.push_back(frame.error().display());
      return out;
    }
    // The variant tells a decoded frame from one whose type was unknown. Passing over is a
    // successful read, so the loop goes on and the next entry shows whether the reader stopped at
    // the right byte.
    out.push_back(std::visit(Overloaded{
                                 [](const SchedulerFrame& f) {
                                   return fmt::format("{} +{}",
                                                      scheduler_message_type_name(scheduler_message_type(f.message)),
                                                      f.payload.size());
                                 },
                                 [](const UnknownFrame& u) { return fmt::format("passed over {}", u.type); },
                             },
                             *frame));
  }
}

// Expected only when the stream ends between frames. An end inside a header or a payload gives a
// protocol I/O error with a text of its own.
const std::string kClosed = "peer closed the connection";
const std::string kHeartbeat = "{\"type\":\"heartbeat\",\"free_slots\":1}\n";
const std::string kCancel = "{\"type\":\"cancel\",\"job_id\":\"j\"}\n";

class FrameTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, FrameTest, ::testing::Values(Transport::Pipe, Transport::Socket),
                         [](const auto& info) { return info.param == Transport::Pipe ? "Pipe" : "Socket"; });

// Most cases put a good frame after the bytes under test, or end the stream there, so that a
// reader taking one byte too many or too few changes the rest of the list.
TEST_P(FrameTest, SchedulerSideReadsFramesAndReportsEachFault) {
  // Declares ten payload bytes, which each case supplies in its own way: three for a short read,
  // ten digits, or "\n{}\n{}\n{}\n", which is also exactly ten bytes.
  const std::string commit10 =
      R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":10})"
      "\n";
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {kClosed}},
      {kHeartbeat, {"heartbeat +0", kClosed}},
      {"{\"type\":\"heart", {"protocol I/O error: peer closed mid-header"}},
      {kHeartbeat + "{", {"heartbeat +0", "protocol I/O error: peer closed mid-header"}},
      {commit10 + "abc", {"protocol I/O error: failed to fill whole buffer"}},
      {commit10 + "0123456789" + kHeartbeat, {"step_commit +10", "heartbeat +0", kClosed}},
      // Payload bytes that look like headers are payload.
      {commit10 + "\n{}\n{}\n{}\n" + kHeartbeat, {"step_commit +10", "heartbeat +0", kClosed}},
      {"{\"type\":\"heartbeat\",\"free_slots\":1}\r\n", {"heartbeat +0", kClosed}},
      {"\n", {"malformed frame header: EOF while parsing a value at line 2 column 0"}},
      {"{\"type\":\"heartbeat\",\"free_slots\":1} x\n",
       {"malformed frame header: trailing characters at line 1 column 37"}},
      {R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":1})"
       "\n" +
           kHeartbeat,
       {"success +0", "heartbeat +0", kClosed}},
      {R"({"type":"task_log","job_id":"j","task_name":"t","level":"l","message":"m","extra_len":2})"
       "\nxy",
       {"task_log +2", kClosed}},
      // Refused before anything is read: the stream ends right after the header.
      {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":67108865})"
       "\n",
       {"frame payload of 67108865 bytes exceeds the 67108864 byte limit"}},
      // This side passes nothing over: an unknown type is malformed.
      {R"({"type":"future","payload_len":10})"
       "\n0123456789",
       {"malformed frame header: unknown variant `future`, expected one of `hello`, `heartbeat`, `progress`, "
        "`task_log`, `success`, `failure`, `cancelled`, `step_commit`, `slept` at line 1 column 16"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all_wire(GetParam(), c.bytes), c.want) << c.bytes;
}

TEST_P(FrameTest, ExecutorSidePassesOverUnknownTypesOnly) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  // An unknown type can be passed over only if its payload size is known. It may come from
  // payload_len, result_len, extra_len or the second element of an array, and is zero when absent,
  // as with "JOB". Two lengths at once leave the size ambiguous, so the unknown-variant error is
  // reported instead. The trailing cancel shows that exactly the declared bytes were dropped: one
  // digit left over would begin the next header and make it malformed.
  const std::vector<Case> cases = {
      {kCancel, {"cancel +0", kClosed}},
      {R"({"type":"future","payload_len":10,"x":[{"y":1}]})"
       "\n0123456789" +
           kCancel,
       {"passed over future", "cancel +0", kClosed}},
      {R"({"extra_len":10,"type":"future"})"
       "\n0123456789" +
           kCancel,
       {"passed over future", "cancel +0", kClosed}},
      {R"({"type":"future","result_len":10})"
       "\n0123456789" +
           kCancel,
       {"passed over future", "cancel +0", kClosed}},
      {R"(["future",3])"
       "\nabc" +
           kCancel,
       {"passed over future", "cancel +0", kClosed}},
      {R"({"type":"JOB"})"
       "\n" +
           kCancel,
       {"passed over JOB", "cancel +0", kClosed}},
      {R"({"type":"future","payload_len":67108865})"
       "\n",
       {"frame payload of 67108865 bytes exceeds the 67108864 byte limit"}},
      {R"({"type":"future","payload_len":10})"
       "\n0123",
       {"protocol I/O error: failed to fill whole buffer"}},
      // A known type with bad members is never passed over; the message decoder's error is reported.
      {R"({"type":"job","id":"j","payload_len":3})"
       "\nabc",
       {"malformed frame header: missing field `task_name`"}},
      {R"({"type":"job_steps","job_id":"j"})"
       "\n",
       {"malformed frame header: missing field `payload_len`"}},
      // Neither a message nor a preamble.
      {R"({"type":1})"
       "\n",
       {"malformed frame header: invalid type: integer `1`, expected variant identifier at line 1 column 9"}},
      {R"({"type":"future","payload_len":1,"result_len":1})"
       "\n",
       {"malformed frame header: unknown variant `future`, expected one of `hello_ack`, `job`, `job_steps`, "
        "`step_ack`, `cancel`, `shutdown` at line 1 column 16"}},
      {"\n", {"malformed frame header: EOF while parsing a value at line 2 column 0"}},
      // A length on a message that declares none is ignored; what follows is the next header.
      {R"({"type":"cancel","job_id":"j","payload_len":5})"
       "\n{\"type\":\"shutdown\"}\n",
       {"cancel +0", "shutdown +0", kClosed}},
      {R"({"type":"job","id":"j","task_name":"t","payload_len":3,"retry_count":0,"max_retries":0,"queue":"q",)"
       R"("timeout_ms":0,"namespace":null})"
       "\nabc{\"type\":\"job_steps\",\"job_id\":\"j\",\"payload_len\":3}\n[]\n",
       {"job +3", "job_steps +3", kClosed}},
  };
  // The input is printed on a mismatch because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(read_all_scheduler(GetParam(), c.bytes), c.want) << c.bytes;
}

TEST_P(FrameTest, HeaderLimitCountsTheLineFeed) {
  const std::string head = R"({"type":"heartbeat","free_slots":1})";
  // Spaces after the object are valid JSON padding. The object takes 35 bytes, so 65500 spaces and
  // the line feed bring the header to exactly 65536.
  const std::string longest = head + std::string(MAX_HEADER_BYTES - 1 - head.size(), ' ') + "\n";
  ASSERT_EQ(longest.size(), MAX_HEADER_BYTES);
  EXPECT_EQ(read_all_wire(GetParam(), longest + kHeartbeat),
            (std::vector<std::string>{"heartbeat +0", "heartbeat +0", kClosed}));

  // One space more puts the line feed at byte 65537, just past the limit.
  const std::string too_long = head + std::string(MAX_HEADER_BYTES - head.size(), ' ') + "\n";
  EXPECT_EQ(read_all_wire(GetParam(), too_long), (std::vector<std::string>{"frame header exceeds 65536 bytes"}));
  // With 65536 bytes and no line feed, the limit is reported rather than a close in mid-header: no
  // room is left for the line feed, so the reader need not look for the end of the stream.
  EXPECT_EQ(read_all_scheduler(GetParam(), std::string(MAX_HEADER_BYTES, 'x')),
            (std::vector<std::string>{"frame header exceeds 65536 bytes"}));

  // The raw header keeps its padding and its line feed, so whatever decodes it must accept
  // trailing whitespace.
  FedReader reader(GetParam(), longest);
  auto header = read_frame_header(*reader);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, longest);
}

TEST_P(FrameTest, LargestPayloadIsRead) {
  // The length is written out as a literal and has to stay equal to MAX_PAYLOAD_BYTES. If the two
  // differ, the cancel appended below no longer starts where the payload ends.
  std::string bytes = R"({"type":"job_steps","job_id":"j","payload_len":67108864})"
                      "\n";
  bytes.append(MAX_PAYLOAD_BYTES, '\x5a');
  bytes += kCancel;
  EXPECT_EQ(read_all_scheduler(GetParam(), std::move(bytes)),
            (std::vector<std::string>{"job_steps +67108864", "cancel +0", kClosed}));
}

TEST_P(FrameTest, PayloadReadsTakeExactlyTheDeclaredBytes) {
  // The reads share one stream and depend on their order. Zero bytes consume nothing, two give
  // "ab", and the oversized request is refused without consuming anything, so the next four still
  // give "cdef". The last read then finds the stream empty.
  FedReader reader(GetParam(), "abcdef");
  EXPECT_EQ(read_frame_payload(*reader, 0), Bytes{});
  EXPECT_EQ(read_frame_payload(*reader, 2), (Bytes{'a', 'b'}));
  EXPECT_EQ(read_frame_payload(*reader, MAX_PAYLOAD_BYTES + 1).error().display(),
            "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  EXPECT_EQ(read_frame_payload(*reader, 4), (Bytes{'c', 'd', 'e', 'f'}));
  EXPECT_EQ(read_frame_payload(*reader, 1).error().display(), "protocol I/O error: failed to fill whole buffer");
}

TEST_P(FrameTest, WrittenFramesReadBackWithTheirPayloads) {
  // Longer than three link buffers and not a multiple of one, so the payload needs several
  // transfers and ends in a partly filled buffer.
  const std::string big(3 * kLinkBufferBytes + 5, 'q');
  // Every declared length must equal the size of the payload beside it, or the write is refused. A
  // message with no length, or with an empty optional one, goes with an empty payload.
  const std::vector<std::pair<ExecutorMessage, std::string>> executor_frames = {
      {em::Hello{"e", "python", "2.1.0", {"t"}, 1, 1, {"lease"}, std::nullopt}, ""},
      {em::Success{"j", 5, "t", 1, "L"}, "hello"},
      {em::Success{"j", std::nullopt, "t", 1, std::nullopt}, ""},
      {em::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, big.size(), std::nullopt}, big},
      {em::TaskLog{"j", "t", "l", "m\n", 1, std::nullopt}, "\n"},
      {em::Heartbeat{0}, ""},
  };
  const std::vector<std::pair<SchedulerMessage, std::string>> scheduler_frames = {
      {sm::HelloAck{"prefork", 1, {"lease", "steps"}}, ""},
      {sm::JobSteps{"j", 3}, "[]\n"},
      {sm::Job{"j", "t", big.size(), 0, 0, "q", 0, std::nullopt, {}, std::nullopt, "L"}, big},
      {sm::Shutdown{}, ""},
  };
  {
    auto ends = open_link(GetParam());
    // The frames are captured by reference, so the vectors must outlive the thread. The descriptor
    // is moved in, and its closing at the end of the lambda is what the reader later sees as the
    // end of the stream.
    std::jthread write_side([&, fd = std::move(ends.write_end)]() mutable {
      auto writer = fd_writer(std::move(fd));
      for (const auto& [message, payload] : executor_frames) {
        auto st = write_executor_frame(writer, message, bytes_of(payload));
        EXPECT_TRUE(st) << st.error().display();
      }
    });
    // Declared after write_side, so a failed ASSERT destroys the reader first. That closes the
    // read end and makes a blocked write fail, which lets the thread be joined.
    auto reader = fd_reader(std::move(ends.read_end));
    for (const auto& [message, payload] : executor_frames) {
      auto frame = read_wire_frame(reader);
      ASSERT_TRUE(frame) << frame.error().display();
      EXPECT_EQ(frame->message, message);
      EXPECT_EQ(frame->payload, Bytes(payload.begin(), payload.end()));
    }
    // Every frame has been read by now, so the writer cannot be waiting for room and the join
    // returns.
    write_side.join();
    EXPECT_EQ(read_wire_frame(reader).error().display(), kClosed);
  }
  {
    auto ends = open_link(GetParam());
    std::jthread write_side([&, fd = std::move(ends.write_end)]() mutable {
      auto writer = fd_writer(std::move(fd));
      for (const auto& [message, payload] : scheduler_frames) {
        auto st = write_scheduler_frame(writer, message, bytes_of(payload));
        EXPECT_TRUE(st) << st.error().display();
      }
    });
    auto reader = fd_reader(std::move(ends.read_end));
    for (const auto& [message, payload] : scheduler_frames) {
      auto frame = read_scheduler_frame(reader);
      ASSERT_TRUE(frame) << frame.error().display();
      // std::get throws if the frame was passed over, so a type this side fails to recognise ends
      // the test here.
      const auto& got = std::get<SchedulerFrame>(*frame);
      EXPECT_EQ(got.message, message);
      EXPECT_EQ(got.payload, Bytes(payload.begin(), payload.end()));
    }
  }
}

TEST_P(FrameTest, RefusedWritesLeaveTheStreamUntouched) {
  auto ends = open_link(GetParam());
  auto writer = fd_writer(std::move(ends.write_end));
  // The header says 2 and the payload has 3 bytes. Had the header gone out before the comparison,
  // the peer would take the third byte for the start of the next header.
  auto mismatch = write_executor_frame(writer, em::Success{"j", 2, "t", 1, std::nullopt}, bytes_of("abc"));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<protocol_error::PayloadMismatch>());
  EXPECT_EQ(mismatch.error().display(), "frame declared 2 payload bytes but 3 were supplied");
  // Cancel has no length member, which counts as a declared length of zero.
  EXPECT_EQ(write_scheduler_frame(writer, sm::Cancel{"j"}, bytes_of("x")).error().display(),
            "frame declared 0 payload bytes but 1 were supplied");
  // The byte c3 opens a two-byte UTF-8 sequence that never continues, so the message cannot be
  // encoded as JSON text.
  auto bad_text = write_scheduler_frame(writer, sm::Cancel{"j\xc3"}, {});
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().display(), "malformed frame header: a string of the message is not valid UTF-8");
  { auto closing = std::move(writer); }
  // The writer has been destroyed just above, which closes the link. A single byte from the three
  // refused writes would give another result than a close between frames.
  auto reader = fd_reader(std::move(ends.read_end));
  EXPECT_EQ(read_frame_header(reader).error().display(), kClosed);
}

TEST_P(FrameTest, WritingToAGonePeerIsAnIoErrorNotASignal) {
  // The default action (ending the process), whatever the parent process left in place.
  struct sigaction default_action {
  }, old_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &old_action), 0);
  // With a null set, pthread_sigmask changes nothing and only reports the current mask.
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);

  auto ends = open_link(GetParam());
  // With its only reader closed, the kernel answers a write with EPIPE and raises SIGPIPE, which
  // under the default action would end the test process.
  ends.read_end.reset();
  auto writer = fd_writer(std::move(ends.write_end));
  // A heartbeat is only a few dozen bytes, so an error from the very first call shows that a frame
  // reaches the descriptor before the write returns. The second pass shows that a writer which has
  // failed goes on reporting the same error.
  for (int i = 0; i < 2; ++i) {
    auto st = write_executor_frame(writer, em::Heartbeat{1}, {});
    ASSERT_FALSE(st);
    const auto* io = st.error().get<protocol_error::Io>();
    ASSERT_TRUE(io) << st.error().display();
    EXPECT_EQ(io->error.kind, IoErrorKind::BrokenPipe);
    EXPECT_EQ(st.error().display(), "protocol I/O error: Broken pipe (errno 32)");
  }

  // No SIGPIPE is left pending and the thread's mask is as it was.
  sigset_t pending, after;
  // A SIGPIPE that was blocked during the write but never consumed would show up here, and would
  // be delivered as soon as the thread unblocked it.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(UnknownFrameWarnings, WarnsOncePerTypeAndRemembersABoundedSet) {
  auto* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  constexpr std::string_view kTarget = "tarvok_core::worker::executor";
  // The line counts below are exact, so lines of this kind logged earlier in the process must not
  // be counted.
  log->forget(kTarget, {"does not know"});

  UnknownFrameWarnings warnings;
  EXPECT_TRUE(warnings.warn_once("Job", "ex-1"));
  EXPECT_FALSE(warnings.warn_once("Job", "ex-1"));
  auto lines = log->of_target(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogLevel::Warn);
  EXPECT_EQ(lines[0].second,
            "[tarvok] scheduler sent a 'Job' frame executor ex-1 does not know; ignoring it (upgrade the executor to "
            "use it)");

  // Starts at 1 because "Job" already holds one place, so the loop fills the set to exactly
  // kMaxRemembered.
  for (std::size_t i = 1; i < UnknownFrameWarnings::kMaxRemembered; ++i) {
    EXPECT_TRUE(warnings.warn_once(fmt::format("t{}", i), "ex-1"));
  }
  // With the set full, a new type is neither remembered nor logged, while "Job" is still known.
  // The number of log lines therefore stops at kMaxRemembered.
  EXPECT_FALSE(warnings.warn_once("one-too-many", "ex-1"));
  EXPECT_FALSE(warnings.warn_once("Job", "ex-1"));
  EXPECT_EQ(log->of_target(kTarget).size(), UnknownFrameWarnings::kMaxRemembered);
  log->forget(kTarget, {"does not know"});
}

}  // namespace
}  // namespace tarvok
