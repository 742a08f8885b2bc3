// Random and mutated documents must never crash the reader: each either reads as a Job that
// writes and reads back equal, or fails with a positioned message.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "job/job.hpp"

namespace tarvok {
namespace {

std::vector<std::string> seeds() {
  Job job;
  job.id = std::string("0190b8b0-0000-7000-8000-000000000000");
  job.queue = std::string("default");
  job.task_name = std::string("t\u00e9\n\"x\"");
  job.payload = {0, 1, 255};
  job.result = Bytes{9};
  job.metadata = std::string(R"({"__origin_job_id":"j0","n":[1,2.5,{"k":null}]})");
  job.progress = -3;
  job.namespace_ = std::string("ns");
  return {
      encode_job_json(job),
      encode_job_json(Job{}),
      R"(["j","q","t",[1],{"Failed":null},1,2,3,null,4,5,6,null,"e",7,null,8,null,null,true,null,null,null])",
      R"({"topic":[[[[{"a":[]}]]]],"status":"Dead","id":"\ud83d\ude00"})",
  };
}

// Bytes that steer mutations towards interesting JSON.
constexpr char kAlphabet[] = "{}[]\",:\\ \n\t0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff";

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:  // replace a byte
        if (!s.empty()) s[pick(s.size())] = kAlphabet[pick(sizeof kAlphabet - 1)];
        break;
      case 1:  // insert a byte
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), kAlphabet[pick(sizeof kAlphabet - 1)]);
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          const auto at = pick(s.size());
          s.erase(at, 1 + pick(8));
        }
        break;
      case 3:  // duplicate a range
        if (!s.empty()) {
          const auto at = pick(s.size());
          s.insert(pick(s.size()), s.substr(at, 1 + pick(16)));
        }
        break;
      case 4:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      default:  // a random byte anywhere
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
    }
  }
  return s;
}

void check(const std::string& text) {
  auto job = decode_job(text);
  if (job) {
    auto again = decode_job(encode_job_json(*job));
    ASSERT_TRUE(again) << text;
    ASSERT_EQ(*again, *job) << text;
    return;
  }
  const auto& err = job.error();
  ASSERT_FALSE(err.message.empty()) << text;
  ASSERT_TRUE(err.line && err.column) << text;
  ASSERT_GE(*err.line, 1u);
}

TEST(DecodeJobFuzz, MutatedDocumentsReadOrFailCleanly) {
  std::mt19937_64 rng(20261215);
  const auto base = seeds();
  int read = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mutate(base[static_cast<std::size_t>(i) % base.size()], rng);
    check(text);
    read += decode_job(text).has_value();
  }
  EXPECT_GT(read, 0);  // some mutations (whitespace, unknown keys) still read
}

TEST(DecodeJobFuzz, RandomBytesFailCleanly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, 64)(rng), '\0');
    for (auto& c : text) c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, sizeof kAlphabet - 2)(rng)];
    check(text);
  }
}

}  // namespace
}  // namespace tarvok
