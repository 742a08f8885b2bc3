/*
 * Pins the JSON text of periodic entries and audit records, and the failure texts their readers
 * give. Records go through an encoder and back through the matching decoder, while tables of
 * handwritten texts go to a decoder alone, with message_of reducing the outcome to "ok" or a
 * message. Both readers accept an object or an array in field order. decode_periodic_doc differs
 * from decode_periodic_entry in reporting failures as Redis client errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "job/audit_record.hpp"
#include "job/outcome.hpp"
#include "job/periodic.hpp"

namespace tarvok {
namespace {

using testing::message_of;

constexpr auto kNone = std::nullopt;

TEST(PeriodicJson, WritesTheDocument) {
  const PeriodicEntry fresh{"nightly", "t", "0 0 * * *", kNone, kNone, "default", true, kNone, 42, kNone, kNone};
  auto doc = encode_periodic_doc(fresh);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc,
            R"({"name":"nightly","task_name":"t","cron_expr":"0 0 * * *","args":null,"kwargs":null,)"
            R"("queue":"default","enabled":true,"last_run":null,"next_run":42,"timezone":null,"namespace":null})");

  // Fills the fields that the first entry leaves null. Empty args must stay [] and not turn into
  // null, and bytes are written as numbers, here with both ends of their range.
  const PeriodicEntry full{"n", "t", "* * * * *", Bytes{}, Bytes{0, 255}, "q", false, -1, 2, "Europe/Paris", "ns"};
  doc = encode_periodic_doc(full);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, R"({"name":"n","task_name":"t","cron_expr":"* * * * *","args":[],"kwargs":[0,255],"queue":"q",)"
                  R"("enabled":false,"last_run":-1,"next_run":2,"timezone":"Europe/Paris","namespace":"ns"})");
  auto back = decode_periodic_doc(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(PeriodicJson, Reading) {
  // The required fields without braces, so that a case can append another key. An object may omit
  // args, kwargs, last_run, timezone and namespace.
  const std::string req = R"("name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":5)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Names are case-sensitive and unknown keys are skipped, so "Name" does not repeat "name". When
  // several fields are missing, the first in written order is reported: queue, not next_run. An
  // array may leave off only its last element, namespace: ten elements pass but nine fail, even
  // though an object may omit timezone too.
  const Case cases[] = {
      {"{" + req + "}", "ok"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","next_run":5})", "missing field `enabled`"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","enabled":true})", "missing field `queue`"},
      {"{" + req + R"(,"args":"AA=="})", "invalid type: string \"AA==\", expected a sequence"},
      {"{" + req + R"(,"args":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":true,"next_run":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"n","task_name":"t","cron_expr":"c","queue":"q","enabled":"yes","next_run":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {"{" + req + R"(,"last_run":null,"Name":"ignored"})", "ok"},
      {"{" + req + R"(,"name":"m"})", "duplicate field `name`"},
      {R"(["n","t","c",null,null,"q",true,null,5,null])", "ok"},
      {R"(["n","t","c",null,null,"q",true,null,5])",
       "invalid length 9, expected struct PeriodicEntry with 11 elements"},
      {R"(["n","t","c",null,null,"q",true,null,5,null,"ns",0])", "trailing characters"},
      {"null", "invalid type: null, expected struct PeriodicEntry"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_periodic_entry(c.text)), c.want) << c.text;

  // An omitted optional field, an explicit null and a short array must give the same entry.
  const PeriodicEntry bare{"n", "t", "c", kNone, kNone, "q", true, kNone, 5, kNone, kNone};
  for (const std::string& text : {"{" + req + "}", "{" + req + R"(,"last_run":null})",
                                  std::string(R"(["n","t","c",null,null,"q",true,null,5,null])")}) {
    auto e = decode_periodic_entry(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(*e, bare) << text;
  }
  auto empty_args = decode_periodic_entry("{" + req + R"(,"args":[]})");
  ASSERT_TRUE(empty_args);
  EXPECT_EQ(empty_args->args, Bytes{});  // present and empty, unlike null
}

TEST(PeriodicJson, DocumentFailuresAreParseErrorsOfTheRedisClient) {
  // The JSON failure, position included, goes into detail under a fixed description, and display
  // puts the kind between the two.
  auto bad = decode_periodic_doc("garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RedisErrorKind::Parse);
  EXPECT_EQ(bad.error().description, "malformed periodic task document");
  EXPECT_EQ(bad.error().detail, "expected value at line 1 column 1");
  EXPECT_EQ(bad.error().display(), "malformed periodic task document - Parse: expected value at line 1 column 1");

  auto missing = decode_periodic_doc("{}");
  ASSERT_FALSE(missing);
  // The missing field is noticed only at the closing brace, which is column 2 of "{}".
  EXPECT_EQ(missing.error().detail, "missing field `name` at line 1 column 2");
}

TEST(AuditJson, WritesAndRoundTrips) {
  const AuditRecord r{"a1", "ns", -5, "token", "tok", "anonymous", "dashboard GET /q", kNone, kNone, "OK", "read"};
  const std::string doc = encode_audit_record_json(r);
  EXPECT_EQ(doc, R"({"id":"a1","namespace":"ns","at_ms":-5,"principal_kind":"token","token_id":"tok",)"
                 R"("principal":"anonymous","operation":"dashboard GET /q","target_kind":null,"target":null,)"
                 R"("outcome":"OK","access":"read"})");
  auto back = decode_audit_record(doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  // Empty strings must survive the round trip, and an empty target must not come back as null.
  const AuditRecord targeted{"a2", "", 0, "user", "", "bob", "op", "queue", "", "NOT_FOUND", "write"};
  back = decode_audit_record(encode_audit_record_json(targeted));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, targeted);
}

TEST(AuditJson, Reading) {
  struct Case {
    std::string text;
    std::string want;
  };
  // principal_kind and access have defaults, though a null access is refused. With three array
  // elements the fourth field, principal_kind, takes its default and the fifth, token_id, fails;
  // the reported length is that field's index, 4, not the 3 elements given. With two elements
  // at_ms already fails, at index 2.
  const Case cases[] = {
      {R"({"id":"a","namespace":"n","at_ms":1,"token_id":"t","principal":"p","operation":"o"})",
       "missing field `outcome`"},
      {R"({"id":"a","namespace":"n","at_ms":1,"principal":"p","operation":"o"})", "missing field `token_id`"},
      {R"(["a","n",1])", "invalid length 4, expected struct AuditRecord with 11 elements"},
      {R"(["a","n"])", "invalid length 2, expected struct AuditRecord with 11 elements"},
      {R"(["a","n",1,"token","t","p","o",null])", "invalid length 8, expected struct AuditRecord with 11 elements"},
      {R"(["a","n",1,"token","t","p","o",null,null,"OK"])", "ok"},
      {R"(["a","n",1,"token","t","p","o",null,null,"OK","read",1])", "trailing characters"},
      {R"({"id":"a","namespace":"n","at_ms":1,"token_id":"t","principal":"p","operation":"o","outcome":"OK",)"
       R"("access":null})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(decode_audit_record(c.text)), c.want) << c.text;

  // The defaults are principal_kind "token" and access "write". The object below also carries an
  // unknown key, x, which must not change the result.
  const AuditRecord defaults{"a", "n", 1, "token", "t", "p", "o", kNone, kNone, "OK", "write"};
  for (const std::string& text :
       {std::string(R"({"id":"a","namespace":"n","at_ms":1,"token_id":"t","principal":"p","operation":"o",)"
                    R"("outcome":"OK","x":{}})"),
        std::string(R"(["a","n",1,"token","t","p","o",null,null,"OK"])")}) {
    auto r = decode_audit_record(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(*r, defaults) << text;
  }
}

}  // namespace
}  // namespace tarvok
