/*
 * Pins the JSON form of two records, a circuit breaker's state and a namespace quota, down to the
 * exact error texts. Breaker states are encoded, decoded and compared; quotas are only decoded.
 * Both decoders accept an object with named members or an array in field order, and fill in
 * defaults for what may be left out. Most checks are tables of input and expected message, where
 * "ok" stands for success, followed by separate checks of the decoded values, since a message
 * alone would not reveal a wrong default or a swapped field.
 */
#include "job/admission_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "job/outcome.hpp"

namespace tarvok {
namespace {

using namespace std::string_literals;
using testing::display_of;
using testing::message_of;

// Has no braces, so that a case can append further members before closing the object. It leaves
// out the three nullable times and the half-open members, which have defaults.
const std::string kBreakerRequired =
    R"("task_name":"t","state":1,"failure_count":3,"threshold":5,"window_ms":60000,"cooldown_ms":30000)";

TEST(CircuitBreakerJson, WritesAllFourteenMembers) {
  CircuitBreakerState s;
  s.task_name = "t"s;
  s.state = 2;
  s.opened_at = 10;
  s.half_open_success_rate = 1;
  // Comparing the whole text fixes the member order too. Unset times are written as null rather
  // than omitted, and the rate 1 becomes 1.0, so it still reads as a floating-point number.
  EXPECT_EQ(encode_circuit_breaker_state_json(s),
            R"({"task_name":"t","state":2,"failure_count":0,"last_failure_at":null,"opened_at":10,)"
            R"("half_open_at":null,"threshold":0,"window_ms":0,"cooldown_ms":0,"half_open_max_probes":5,)"
            R"("half_open_success_rate":1.0,"half_open_probe_count":0,"half_open_success_count":0,)"
            R"("half_open_failure_count":0})");
}

TEST(CircuitBreakerJson, RoundTripsFiniteRates) {
  // 0.1 + 0.2 is 0.30000000000000004 and comes back equal only if all 17 significant digits are
  // written. -2.5 shows that the rate is not range-checked.
  for (double rate : {0.8, 0.0, 1.0, 0.1 + 0.2, 1e-300, -2.5}) {
    // The window and cooldown take the two ends of the 64-bit range, which would lose precision if
    // they passed through a double.
    CircuitBreakerState s{"t", 1, 2, 3, std::nullopt, 4, -1, INT64_MIN, INT64_MAX, 7, rate, 1, 2, 3};
    auto back = decode_circuit_breaker_state(encode_circuit_breaker_state_json(s));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s) << rate;
  }
}

// JSON has no NaN, so the encoder writes null, which the decoder does not take for a rate. Such a
// state can be written but not read back.
TEST(CircuitBreakerJson, ANonFiniteRateIsWrittenAsNullAndThenRefused) {
  CircuitBreakerState s;
  s.task_name = "t"s;
  s.half_open_success_rate = std::numeric_limits<double>::quiet_NaN();
  const std::string doc = encode_circuit_breaker_state_json(s);
  EXPECT_NE(doc.find(R"("half_open_success_rate":null,)"), std::string::npos) << doc;
  EXPECT_EQ(message_of(decode_circuit_breaker_state(doc)), "invalid type: null, expected f64");
}

TEST(CircuitBreakerJson, ReadsWithDefaultsAndRefuses) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Unknown members are skipped, but repeating a known one is an error. State 7 and threshold -5
  // pass because decoding checks types and integer ranges, not meaning; 9223372036854775808 fails
  // as one above the largest i64. An array may stop after its ninth element, cooldown_ms, since
  // the rest have defaults: 8 elements are too few, and a fifteenth is reported as trailing
  // characters.
  const Case cases[] = {
      {"{" + kBreakerRequired + "}", "ok"},
      {R"({"task_name":"t","state":1,"failure_count":3,"threshold":5,"window_ms":60000})",
       "missing field `cooldown_ms`"},
      {R"({"task_name":"t","failure_count":3,"threshold":5,"window_ms":60000})", "missing field `state`"},
      {"{" + kBreakerRequired + R"(,"half_open_success_rate":1})", "ok"},
      {"{" + kBreakerRequired + R"(,"half_open_success_rate":null})", "invalid type: null, expected f64"},
      {"{" + kBreakerRequired + R"(,"half_open_max_probes":null})", "invalid type: null, expected i32"},
      {R"({"task_name":"t","state":1,"failure_count":2.5,"threshold":5,"window_ms":1,"cooldown_ms":1})",
       "invalid type: floating point `2.5`, expected i32"},
      {R"({"task_name":"t","state":1,"failure_count":2,"threshold":5,"window_ms":9223372036854775808,)"
       R"("cooldown_ms":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"task_name":"t","state":7,"failure_count":2,"threshold":-5,"window_ms":1,"cooldown_ms":1})", "ok"},
      {"{" + kBreakerRequired + R"(,"state":0})", "duplicate field `state`"},
      {"{" + kBreakerRequired + R"(,"extra":[[[]]]})", "ok"},
      {"1", "invalid type: integer `1`, expected struct CircuitBreakerState"},
      {R"(["t",1,3,null,10,null,5,60000,30000])", "ok"},
      {R"(["t",1,3,null,10,null,5,60000])", "invalid length 8, expected struct CircuitBreakerState with 14 elements"},
      {R"(["t",1,3,null,10,null,5,60000,30000,4,0.5,1,1,0])", "ok"},
      {R"(["t",1,3,null,10,null,5,60000,30000,4,0.5,1,1,0,9])", "trailing characters"},
      // A skipped value still counts towards the nesting limit: the object and 127 arrays.
      {"{" + kBreakerRequired + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded"},
      {"{" + kBreakerRequired + R"(,"x":)" + std::string(126, '[') + std::string(126, ']') + "}", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_circuit_breaker_state(c.text)), c.want) << c.text;

  // Checks the defaults themselves: unset times, 5 probes, a rate of 0.8 and zero counters.
  auto bare = decode_circuit_breaker_state("{" + kBreakerRequired + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (CircuitBreakerState{"t", 1, 3, std::nullopt, std::nullopt, std::nullopt, 5, 60000, 30000, 5, 0.8, 0,
                                        0, 0}));
  auto array = decode_circuit_breaker_state(R"(["t",1,3,null,10,null,5,60000,30000])");
  ASSERT_TRUE(array);
  // The state is kept as a plain number in the record and turned into the enum separately; code 1
  // is Open.
  EXPECT_EQ(circuit_state_from_code(array->state), CircuitState::Open);
  EXPECT_EQ(*array, (CircuitBreakerState{"t", 1, 3, std::nullopt, 10, std::nullopt, 5, 60000, 30000, 5, 0.8, 0, 0, 0}));
  auto whole = decode_circuit_breaker_state("{" + kBreakerRequired + R"(,"half_open_success_rate":1})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->half_open_success_rate, 1.0);
}

// Codes outside 0 to 2 give nullopt instead of a state, so a caller has to handle a stored number
// such as 7, which the decoder lets through.
TEST(CircuitState, FromCode) {
  EXPECT_EQ(circuit_state_from_code(0), CircuitState::Closed);
  EXPECT_EQ(circuit_state_from_code(2), CircuitState::HalfOpen);
  EXPECT_EQ(circuit_state_from_code(3), std::nullopt);
  EXPECT_EQ(circuit_state_from_code(-1), std::nullopt);
}

TEST(NamespaceQuotaJson, Reading) {
  constexpr auto kNone = std::nullopt;
  constexpr auto kReject = QuotaExcessPolicy::Reject;
  constexpr auto kDrop = QuotaExcessPolicy::Drop;
  struct Case {
    std::string text;
    std::string want;
  };
  // Every quota field has a default, so {} and [] are both complete. Null is accepted for
  // max_pending and enqueue_rate but not for on_excess, whose variant names are matched in lower
  // case. A variant may also be written as an object with one member, whose value must then be
  // null. Six elements fill the array form; a seventh is refused.
  const Case cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"({"on_excess":"Drop"})", "unknown variant `Drop`, expected `reject` or `drop`"},
      {R"({"on_excess":null})", "expected value"},
      {R"({"on_excess":1})", "expected value"},
      {R"({"on_excess":{"drop":1}})", "invalid type: integer `1`, expected null"},
      {R"({"max_pending":1,"max_pending":2})", "duplicate field `max_pending`"},
      {R"({"max_pending":null,"enqueue_rate":null})", "ok"},
      {R"({"max_pending":"10"})", "invalid type: string \"10\", expected i64"},
      {"[1,\"reject\",null,null,null,null]", "ok"},
      {"[1,\"reject\",null,null,null,null,7]", "trailing characters"},
      {"\"drop\"", "invalid type: string \"drop\", expected struct NamespaceQuota"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_namespace_quota(c.text)), c.want) << c.text;

  // The place of a variant failure is where the offending value ends.
  EXPECT_EQ(display_of(decode_namespace_quota(R"({"on_excess":"Drop"})")),
            "unknown variant `Drop`, expected `reject` or `drop` at line 1 column 19");

  struct Parsed {
    std::string text;
    NamespaceQuota want;
  };
  // [5] sets only the first field, max_pending. The rate is kept as text without being parsed, so
  // "not a rate" passes, as does a limit of -1. The last case names its members in reverse of the
  // field order, to show that they are matched by name, not by position.
  const Parsed parsed[] = {
      {"{}", NamespaceQuota{}},
      {"[]", NamespaceQuota{}},
      {"[5]", NamespaceQuota{5, kReject, kNone, kNone, kNone, kNone}},
      {R"({"on_excess":"drop"})", NamespaceQuota{kNone, kDrop, kNone, kNone, kNone, kNone}},
      {R"({"on_excess":{"drop":null}})", NamespaceQuota{kNone, kDrop, kNone, kNone, kNone, kNone}},
      {R"({"max_pending":-1,"enqueue_rate":"not a rate","unknown":{}})",
       NamespaceQuota{-1, kReject, "not a rate", kNone, kNone, kNone}},
      {R"({"max_dead_rows":3,"max_archived_rows":2,"max_running":1})", NamespaceQuota{kNone, kReject, kNone, 1, 2, 3}},
  };
  for (const auto& p : parsed) {
    auto q = decode_namespace_quota(p.text);
    // Stops the test on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(q) << p.text << ": " << q.error().display();
    EXPECT_EQ(*q, p.want) << p.text;
  }
}

}  // namespace
}  // namespace tarvok
