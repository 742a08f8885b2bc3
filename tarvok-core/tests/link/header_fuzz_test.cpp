// Random and mutated headers never crash a decoder or the executor's frame reader: each gives a
// message (which writes and reads back equal) or an error with a message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/frame.hpp"

namespace tarvok {
namespace {

namespace em = executor_message;
namespace sm = scheduler_message;

// Gives 18 valid starting points: nine executor messages, six scheduler messages and three headers
// written by hand. Those three add the array form and an unknown type with nested values. A new
// message type should get a seed here, or mutation will hardly ever reach its decoder.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const ExecutorMessage& m : std::vector<ExecutorMessage>{
           em::Hello{"e", "python", "2.1.0", {"a"}, 2, 1, {"steps"}, "tk"}, em::Heartbeat{3},
           em::Progress{"j", -5, "L"}, em::TaskLog{"j", "t", "INFO", "m\n", 2, std::nullopt},
           em::Success{"j", std::nullopt, "t", 5, std::nullopt}, em::Failure{"j", "e", 1, 3, "t", 7, true, false, "L"},
           em::Cancelled{"j", "t", 0, std::nullopt}, em::StepCommit{"j", 0, "k#0", StepKind::Sleep, 9, 0, "L"},
           em::Slept{"j", "t", 99, 1, std::nullopt}}) {
    out.push_back(*encode_executor_message(m));
  }
  for (const SchedulerMessage& m : std::vector<SchedulerMessage>{
           sm::HelloAck{"prefork", 1, {"lease"}}, sm::Job{"j", "t", 3, 0, 3, "q", 0, "ns", {"m"}, "{}", "L"},
           sm::JobSteps{"j", 3}, sm::StepAck{"j", 1, false, false, 5, "e", StepFailureKind::Superseded},
           sm::Cancel{"j"}, sm::Shutdown{}}) {
    out.push_back(*encode_scheduler_message(m));
  }
  out.push_back(R"(["progress","j",50])");
  out.push_back(R"(["job","j","t",0,0,0,"q",0,null])");
  out.push_back(R"({"type":"future","extra_len":4,"x":[[{"y":null}]]})");
  return out;
}

// Pieces of headers to splice in: tokens, keys of both sets and values at the limits.
const std::vector<std::string> kPieces = {"{",
                                          "}",
                                          "[",
                                          "]",
                                          ",",
                                          ":",
                                          "\"",
                                          "\\",
                                          "null",
                                          "true",
                                          "-1",
                                          "1.5",
                                          "4294967296",
                                          "2147483648",
                                          "1e9",
                                          "\"type\"",
                                          "\"job\"",
                                          "\"hello\"",
                                          "\"kind\"",
                                          "{\"run\":{}}",
                                          "\"payload_len\"",
                                          "\"lease\"",
                                          "\"result_len\"",
                                          "\"extra_len\"",
                                          "\"\\u0000\"",
                                          "\xc3\xa9",
                                          "\xff",
                                          "\n",
                                          " ",
                                          "67108865",
                                          "\"failure\"",
                                          "[[[[",
                                          "]]]]"};

// Makes one to three edits, each on the result of the one before, so the text may shrink to
// nothing on the way.
std::string mutate(std::string s, std::mt19937_64& rng) {
  // Gives an index from 0 to n - 1. The argument must be at least 1, since n - 1 would wrap around
  // for zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t edits = 1 + pick(3);
  for (std::size_t e = 0; e < edits; ++e) {
    // The position may equal the length, which allows an insertion at the end and keeps the
    // argument of pick at 1 or more for an empty string.
    const std::size_t at = pick(s.size() + 1);
    switch (pick(4)) {
      case 0:
        s.insert(at, kPieces[pick(kPieces.size())]);
        break;
      case 1:
        // Erasing at the very end is allowed and removes nothing, and a count that runs past the
        // end is cut to what is there.
        s.erase(at, 1 + pick(6));
        break;
      case 2:
        // Any byte value may be written, including zero, a line feed and bytes that are not valid
        // UTF-8. At the end position there is no byte to replace, so the edit does nothing.
        if (at < s.size()) s[at] = static_cast<char>(pick(256));
        break;
      default:
        // Since the position is never beyond the length, this only cuts the text short.
        s.resize(at);
        break;
    }
  }
  return s;
}

// Joins up to twelve pieces with no regard for grammar. Zero pieces give the empty header.
std::string random_header(std::mt19937_64& rng) {
  std::string s;
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
  for (std::size_t i = 0; i < n; ++i)
    s += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
  return s;
}

// Compares messages and not texts, since an accepted header may differ from the encoder's output
// in spacing or form and still mean the same. A failed ASSERT leaves only this helper, so the
// caller has to check for it.
template <class Decode, class Encode>
void check_round_trip(const std::string& text, Decode decode, Encode encode) {
  auto message = decode(text);
  if (!message) {
    ASSERT_FALSE(message.error().message.empty()) << text;
    return;
  }
  auto header = encode(*message);
  ASSERT_TRUE(header) << text;
  auto again = decode(*header);
  ASSERT_TRUE(again) << *header;
  ASSERT_EQ(*again, *message) << text;
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> into) override {
    // Small pieces, so headers and payloads straddle refills.
    const std::size_t n = std::min({into.size(), bytes_.size() - pos_, std::size_t{7}});
    std::copy_n(bytes_.data() + pos_, n, into.data());
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Reads frames until an error; the stream is finite, so this ends.
void check_frames(const std::string& bytes) {
  // A buffer of 16 bytes is shorter than nearly all the seed headers, so a header usually has to
  // be put together from several refills.
  BufferedReader reader(std::make_unique<MemorySource>(bytes), 16);
  for (int i = 0; i < 64; ++i) {
    auto frame = read_scheduler_frame(reader);
    if (!frame) {
      ASSERT_FALSE(frame.error().display().empty());
      return;
    }
  }
}

TEST(HeaderFuzz, RandomAndMutatedHeadersGiveAMessageOrAnError) {
  // The fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937_64 rng(0x7a11);
  const auto base = seeds();
  for (int round = 0; round < 20000; ++round) {
    // Every fourth round builds a header from pieces, and the others mutate a seed chosen by the
    // round number. With 18 seeds, round 5 mutates seed 5, round 18 mutates seed 0 and round 36 is
    // random again.
    const std::string text =
        round % 4 == 0 ? random_header(rng) : mutate(base[static_cast<std::size_t>(round) % base.size()], rng);
    // Both decoders get the same text, so each also meets the other side's messages and has to
    // refuse them with an error or read them as one of its own.
    check_round_trip(text, decode_executor_message, encode_executor_message);
    check_round_trip(text, decode_scheduler_message, encode_scheduler_message);
    auto preamble = decode_frame_preamble(text);
    if (!preamble) {
      ASSERT_FALSE(preamble.error().message.empty()) << text;
    }
    // A multiple of 8 is also a multiple of 4, so the text here is always a random header. It is
    // followed by a mutated hello, which is no scheduler message, and by ten digits that can serve
    // as payload or as an unfinished header.
    if (round % 8 == 0) check_frames(text + "\n" + mutate(base[0], rng) + "\n0123456789");
    // Stops at the first failing round, so that the report shows one offending text and not
    // thousands.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tarvok
