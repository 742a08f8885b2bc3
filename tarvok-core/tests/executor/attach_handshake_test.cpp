// The hello / hello_ack exchange over a socketpair: each kind of reply the scheduler can give,
// the capabilities the hello carries, the read time-out that exists only while attaching, and the
// lines logged on success.
#include "link/attach_handshake.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "executor/link_pair.hpp"
#include "support/log_capture.hpp"

namespace tarvok {
namespace {

namespace em = executor_message;
namespace sm = scheduler_message;
using namespace std::chrono_literals;

// Tasks, slots and token all differ from the defaults, so a hello built from default values would
// not match.
ExecutorConfig test_config(std::vector<std::string> capabilities = {}) {
  ExecutorConfig config = ExecutorConfig::new_for("python", "2.1.0");
  config.tasks = {"resize", "mail"};
  config.slots = 3;
  config.capabilities = std::move(capabilities);
  config.token = "s3cret";
  return config;
}

// The span points into the given text and copies nothing, so the text must outlive it.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ExecutorConfigTest, DefaultsNameTheRuntimeAndAFreshId) {
  const ExecutorConfig a = ExecutorConfig::new_for("python", "2.1.0");
  const ExecutorConfig b = ExecutorConfig::new_for("python", "2.1.0");
  // The 7 that opens the third group and the 8, 9, a or b that opens the fourth are the marks of a
  // version 7 UUID.
  EXPECT_TRUE(std::regex_match(
      a.executor_id, std::regex("python-executor-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a.executor_id;
  EXPECT_NE(a.executor_id, b.executor_id);
  EXPECT_EQ(a.sdk, "python");
  EXPECT_EQ(a.version, "2.1.0");
  EXPECT_TRUE(a.tasks.empty() && a.capabilities.empty() && !a.token);
  EXPECT_EQ(a.slots, 1u);
  EXPECT_EQ(a.handshake_read_timeout, 10s);
  EXPECT_EQ(a.write_timeout, 30s);
  EXPECT_EQ(a.heartbeat_interval, 5s);
  EXPECT_EQ(a.shutdown_budget, 30s);
  EXPECT_EQ(a.step_ack_timeout, 30s);
  EXPECT_EQ(a.task_log_queue_capacity, 4096u);
}

TEST(AttachHandshakeTest, TheHelloCarriesTheConfigurationAndLeaseOnce) {
  // The lease capability is added at the end when the configuration lacks it. When it is already
  // listed, the list goes out unchanged, without a second copy.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {"lease"}},
      {{"steps"}, {"steps", "lease"}},
      {{"lease", "steps"}, {"lease", "steps"}},
  };
  for (const auto& [configured, sent] : cases) {
    SCOPED_TRACE(::testing::PrintToString(configured));
    auto pair = testing::link_pair();
    // The reply is written before the handshake starts and waits in the socket's buffer, so one
    // thread can play both ends. The hello is read afterwards in the same way.
    pair.scheduler.send(sm::HelloAck{"sched-1", 1, {"steps", "side_channel"}});
    const ExecutorConfig config = test_config(configured);
    auto link = handshake_with_scheduler(std::move(pair.transport), config);
    ASSERT_TRUE(link) << link.error().display();
    const auto hello = pair.scheduler.next();
    // After the tasks come the slot count, 3, and the protocol version, 1.
    EXPECT_EQ(hello.message, ExecutorMessage(em::Hello{
                                 config.executor_id, "python", "2.1.0", {"resize", "mail"}, 3, 1, sent, "s3cret"}));
    EXPECT_EQ(link->scheduler_id, "sched-1");
    EXPECT_EQ(link->scheduler_capabilities, (std::vector<std::string>{"steps", "side_channel"}));
    EXPECT_TRUE(link->peer_label.starts_with("unix:")) << link->peer_label;
    EXPECT_EQ(link->config.executor_id, config.executor_id);
  }
}

TEST(AttachHandshakeTest, EachReplyGivesItsResult) {
  struct Case {
    std::string name;
    std::function<void(testing::SchedulerEnd&)> reply;
    std::string error;  // empty: attached; else the AttachError's text
    bool refused = false;
  };
  // Where the stream ends decides the kind of error: an end before any byte of the reply counts as
  // a refusal, an end inside a header as a protocol error. SHUT_WR closes one direction only, so
  // the hello can still arrive and be read below.
  const Case cases[] = {
      {"hello_ack",
       [](auto& s) {
         s.send(sm::HelloAck{"sched-1", 1, {}});
       },
       ""},
      {"closed before the reply", [](auto& s) { s.shutdown(SHUT_WR); },
       "the scheduler refused the attach (check the attach token)", true},
      {"closed mid-header",
       [](auto& s) {
         // There is no newline, so the header is still incomplete when the stream ends.
         ASSERT_TRUE(s.writer.write_all(text_bytes(R"({"type":"hello_)")));
         ASSERT_TRUE(s.writer.flush());
         s.shutdown(SHUT_WR);
       },
       "protocol I/O error: peer closed mid-header"},
      {"another protocol",
       [](auto& s) {
         s.send(sm::HelloAck{"sched-1", 2, {}});
       },
       "protocol version mismatch: we speak 1, peer speaks 2"},
      {"not a hello_ack", [](auto& s) { s.send(sm::Shutdown{}); }, "expected a hello_ack frame"},
      {"an unknown frame type is not skipped while attaching",
       [](auto& s) {
         ASSERT_TRUE(s.writer.write_all(text_bytes("{\"type\":\"welcome\"}\n")));
         ASSERT_TRUE(s.writer.flush());
       },
       "malformed frame header: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = testing::link_pair();
    c.reply(pair.scheduler);
    auto link = handshake_with_scheduler(std::move(pair.transport), test_config());
    if (c.error.empty()) {
      EXPECT_TRUE(link) << link.error().display();
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_EQ(std::holds_alternative<attach_error::Refused>(link.error().value), c.refused);
    EXPECT_EQ(std::holds_alternative<attach_error::Protocol>(link.error().value), !c.refused);
    // Compared by prefix, because the malformed header message goes on with details that the table
    // leaves out.
    EXPECT_TRUE(link.error().display().starts_with(c.error)) << link.error().display();
    // The connection is closed on failure: the scheduler end reads the hello, then the end.
    EXPECT_TRUE(std::holds_alternative<em::Hello>(pair.scheduler.next().message));
    // PeerClosed here means that the stream ended between frames: the failed handshake sent
    // nothing after its hello and let go of the transport it was given.
    auto end = read_wire_frame(pair.scheduler.reader);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is<protocol_error::PeerClosed>()) << end.error().display();
  }
}

TEST(AttachHandshakeTest, TheReplyMustComeWholeWithinOneDeadline) {
  // A silent scheduler, and one that trickles a valid hello_ack a byte at a time, each byte well
  // within the time-out but the whole reply far beyond it.
  for (const bool trickles : {false, true}) {
    SCOPED_TRACE(trickles);
    auto pair = testing::link_pair();
    ExecutorConfig config = test_config();
    config.handshake_read_timeout = 200ms;
    // Declared after the pair, so it is destroyed first: its destructor asks the thread to stop
    // and joins it while the writer it refers to still exists.
    std::jthread trickler;
    if (trickles) {
      trickler = std::jthread([&writer = pair.scheduler.writer](std::stop_token stop) {
        // The reply is 67 bytes long, so at 20 ms a byte it needs about 1.3 s against a limit of
        // 200 ms. A time-out that began again with each read would not fire here.
        const std::string reply = R"({"type":"hello_ack","scheduler_id":"sched-1","protocol_version":1})"
                                  "\n";
        for (const char c : reply) {
          if (stop.stop_requested()) return;
          const auto byte = static_cast<std::uint8_t>(c);
          // A failed write ends the thread, as can happen once the executor's end has been closed.
          if (!writer.write_all({&byte, 1}) || !writer.flush()) return;
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    auto link = handshake_with_scheduler(std::move(pair.transport), config);
    ASSERT_FALSE(link);
    ASSERT_TRUE(std::holds_alternative<attach_error::NoReply>(link.error().value)) << link.error().display();
    EXPECT_TRUE(std::regex_match(link.error().display(), std::regex("no handshake reply from unix:.* within 200ms")))
        << link.error().display();
  }
  // Once attached, a scheduler that stays silent far longer than that does not end the link.
  auto pair = testing::link_pair();
  pair.scheduler.send(sm::HelloAck{"sched-1", 1, {}});
  ExecutorConfig config = test_config();
  config.handshake_read_timeout = 50ms;
  auto link = handshake_with_scheduler(std::move(pair.transport), config);
  ASSERT_TRUE(link) << link.error().display();
  // Filled by the reader thread and looked at only after the join, which makes its write visible
  // here.
  std::optional<ProtocolResult<std::variant<SchedulerFrame, UnknownFrame>>> read;
  std::thread reader([&] { read = read_scheduler_frame(link->reader); });
  // Four times the handshake time-out. Had that limit stayed on the socket, the pending read would
  // have failed before the cancel frame is sent.
  std::this_thread::sleep_for(200ms);
  pair.scheduler.send(sm::Cancel{"j-1"});
  reader.join();
  ASSERT_TRUE(*read) << read->error().display();
  EXPECT_EQ(std::get<SchedulerFrame>(**read).message, SchedulerMessage(sm::Cancel{"j-1"}));
}

TEST(AttachHandshakeTest, LogsTheAttachAndAMissingSideChannel) {
  auto* log = testing::captured_log();
  ASSERT_NE(log, nullptr);
  for (const bool side_channel : {true, false}) {
    SCOPED_TRACE(side_channel);
    auto pair = testing::link_pair();
    std::vector<std::string> capabilities{"steps"};
    if (side_channel) capabilities.emplace_back("side_channel");
    pair.scheduler.send(sm::HelloAck{"sched-9", 1, capabilities});
    const ExecutorConfig config = test_config();
    auto link = handshake_with_scheduler(std::move(pair.transport), config);
    ASSERT_TRUE(link);
    std::vector<std::string> lines;
    for (const auto& [level, message] : log->of_target(kExecutorLogTarget)) {
      // The captured log may also hold lines of other tests and of the other round. Each
      // configuration has a fresh executor id, so the id picks out this round's lines.
      if (message.find(config.executor_id) == std::string::npos) continue;
      EXPECT_EQ(level, LogLevel::Info);
      lines.push_back(message);
    }
    std::vector<std::string> expected{
        fmt::format("[tarvok] executor {} attached to scheduler sched-9 at {} with 3 slot(s)", config.executor_id,
                    link->peer_label)};
    if (!side_channel) {
      expected.push_back(
          fmt::format("[tarvok] scheduler sched-9 advertises no side-channel; progress and task logs "
                      "from tasks on executor {} will be dropped",
                      config.executor_id));
    }
    // Compared as a whole list, so the attach line must come first and no notice may appear when
    // the side channel is offered.
    EXPECT_EQ(lines, expected);
  }
}

// Names that differ in case, carry an extra character or use a hyphen do not count, even next to
// each other in one list.
TEST(AttachHandshakeTest, CapabilitiesAreMatchedExactly) {
  EXPECT_TRUE(offers_side_channel({"lease", "side_channel"}));
  EXPECT_FALSE(offers_side_channel({"Side_Channel", "side_channel2", "side-channel"}));
  EXPECT_TRUE(offers_steps({"steps"}));
  EXPECT_FALSE(offers_steps({"step", "STEPS"}));
}

}  // namespace
}  // namespace tarvok
