/*
 * Checks the text formats around quotas with direct calls and no storage. Rate specs and setting
 * keys are parsed from accepted and refused spellings, and keys are also built from namespaces.
 * The JSON quota document is read and its limits checked, and the messages for refused settings
 * and shed jobs are compared with their expected wording.
 */
#include <gtest/gtest.h>

#include "quota/namespace_quota.hpp"

namespace tarvok {
namespace {

TEST(RateSpec, ParsesOnlyWholeRatesOfKnownUnits) {
  struct Case {
    const char* text;
    std::optional<RateSpec> expected;
  };
  // The second field is the rate per second: 10 a minute gives 10 / 60, and 1.5 an hour gives 1.5
  // / 3600. Spaces around the slash, a plus sign and an exponent are accepted; a count below one
  // is not.
  const Case cases[] = {
      {"100/s", RateSpec{100, 100}},
      {"10 / min", RateSpec{10, 10.0 / 60}},
      {"1.5/hr", RateSpec{1.5, 1.5 / 3600}},
      {"60/minute", RateSpec{60, 1}},
      {"7/sec", RateSpec{7, 7}},
      {"+3/second", RateSpec{3, 3}},
      {"1/h", RateSpec{1, 1.0 / 3600}},
      {"2e1/m", RateSpec{20, 20.0 / 60}},
      {"0.5/s", std::nullopt},  // below one
      {"100/minutes", std::nullopt},
      {"100/S", std::nullopt},  // units are case-sensitive
      {"100", std::nullopt},
      {"inf/s", std::nullopt},
      {"nan/s", std::nullopt},
      {"1/s/s", std::nullopt},
      {"/s", std::nullopt},
      {"abc/s", std::nullopt},
      {"5x/s", std::nullopt},
      {"-5/s", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rate_spec(c.text), c.expected);
  }
}

TEST(QuotaKeys, CarryTheNamespaceByteLength) {
  EXPECT_EQ(quota_setting_key(std::nullopt), "quota:default");
  EXPECT_EQ(quota_setting_key("acme"), "quota:ns:4:acme");
  // A namespace may itself contain the separator. The length 3 tells a reader that "a:b" is one
  // name and not two parts.
  EXPECT_EQ(quota_setting_key("a:b"), "quota:ns:3:a:b");
  EXPECT_EQ(quota_setting_key("\xC3\xA9"), "quota:ns:2:\xC3\xA9");  // é is two bytes
  EXPECT_EQ(enqueue_rate_bucket_key("acme"), "quota::4:acme::enqueue");
  // Without a namespace a dash stands where the length would be, so this key cannot match that of
  // a named one.
  EXPECT_EQ(enqueue_rate_bucket_key(std::nullopt), "quota::-::enqueue");
}

TEST(QuotaKeys, ParseBackOnlyWhenTheLengthMatches) {
  struct Case {
    const char* key;
    std::optional<QuotaSettingKey> expected;
  };
  // The length must equal the bytes that follow: for "acme" both 5 and 3 are refused. Reading is a
  // little wider than writing, since "+4" is accepted while the key built for "acme" has "4". A
  // length of 0 gives an empty namespace, not the default one.
  const Case cases[] = {
      {"quota:default", DefaultQuotaKey{}},
      {"quota:ns:4:acme", NamespaceQuotaKey{"acme"}},
      {"quota:ns:3:a:b", NamespaceQuotaKey{"a:b"}},
      {"quota:ns:+4:acme", NamespaceQuotaKey{"acme"}},
      {"quota:ns:0:", NamespaceQuotaKey{""}},
      {"quota:ns:2:\xC3\xA9", NamespaceQuotaKey{"\xC3\xA9"}},
      {"quota:ns:5:acme", std::nullopt},
      {"quota:ns:3:acme", std::nullopt},
      {"quota:ns::acme", std::nullopt},
      {"quota:ns:x:acme", std::nullopt},
      {"quota:ns:-4:acme", std::nullopt},
      {"quota:ns:4acme", std::nullopt},
      {"quota:ns:99999999999999999999:a", std::nullopt},  // overflows
      {"quota:ns:", std::nullopt},
      {"quota:", std::nullopt},
      {"quota:defaults", std::nullopt},
      {"retention:effective:default", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parse_quota_setting_key(c.key), c.expected);
  }
}

TEST(NamespaceQuotaDocument, ReadsAndChecksLimits) {
  // The unknown member "extra" is ignored and does not fail the document.
  auto quota = parse_namespace_quota(R"({"max_pending":10,"on_excess":"drop","enqueue_rate":"5/s","extra":1})");
  ASSERT_TRUE(quota) << quota.error().display();
  EXPECT_EQ(quota->max_pending, 10);
  EXPECT_EQ(quota->on_excess, QuotaExcessPolicy::Drop);
  EXPECT_EQ(quota->enqueue_rate, "5/s");

  struct Refusal {
    const char* text;
    const char* display;
  };
  // Where two limits are negative, the message names max_archived_rows, so that limit is checked
  // before max_dead_rows. A quote inside a rate is shown escaped, so the quoted value in the
  // message stays unambiguous.
  const Refusal refusals[] = {
      {R"({"max_pending":-1})", "config error: namespace quota max_pending must not be negative"},
      {R"({"max_running":-1})", "config error: namespace quota max_running must not be negative"},
      {R"({"max_dead_rows":-2,"max_archived_rows":-1})",
       "config error: namespace quota max_archived_rows must not be negative"},
      {R"({"enqueue_rate":"fast"})", R"(config error: namespace quota enqueue_rate "fast" is not a rate like "100/s")"},
      {R"({"enqueue_rate":"1\"/s"})",
       R"(config error: namespace quota enqueue_rate "1\"/s" is not a rate like "100/s")"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    auto refused = parse_namespace_quota(r.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.display);
  }
  auto bad_json = parse_namespace_quota("{");
  ASSERT_FALSE(bad_json);
  // Only the start is compared, because the rest depends on the JSON parser's own description.
  EXPECT_TRUE(bad_json.error().display().starts_with("config error: invalid namespace quota: "))
      << bad_json.error().display();
}

TEST(ShedReasons, NameTheNamespaceOrDefault) {
  EXPECT_EQ(max_pending_shed_reason("acme", 10, 8),
            "quota: namespace 'acme' is at max_pending 10 (8 pending), and its on_excess is drop");
  EXPECT_EQ(enqueue_rate_shed_reason(std::nullopt, "2/s"),
            "quota: namespace 'default' is over enqueue_rate 2/s, and its on_excess is drop");
  EXPECT_EQ(
      rate_limit_excess_action(true, "task 'send'"),
      ExcessAction(ExcessShed{"rate_limit: task 'send' is over its dispatch rate limit, and its on_excess is drop"}));
  // Without drop, the excess job is deferred by 1000 and not shed, so no reason text is built.
  EXPECT_EQ(rate_limit_excess_action(false, "task 'send'"), ExcessAction(ExcessDefer{1000}));
}

}  // namespace
}  // namespace tarvok
