/*
 * Checks how JSON text becomes an events config, in three stages: decoding, validation, then
 * building a sink from each entry. Most tests feed a literal document in and compare the whole
 * error text, including the line and column, so a reworded message or a shifted position fails
 * here. decode_events_config stops after the first stage, while parse_events_config also applies
 * the validation rules. The small string builders supply sinks that are valid except for the part
 * under test. Credentials come from the process environment, which the tests change through a
 * scoped helper.
 */
#include "events/config.hpp"

#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/build_sink.hpp"

namespace tarvok::events {
namespace {

// Folds a parse into one string so that accepted and refused documents can share one table. It
// calls parse_events_config, so "ok" means that the text both decoded and passed validation.
std::string outcome(std::string_view text) {
  auto c = parse_events_config(text);
  return c ? std::string("ok") : c.error().display();
}

std::string wrap(std::string_view sink) {
  // The prefix is ten characters long, so the first sink starts at column 11. The expected columns
  // in the refusal table depend on that, and a changed prefix would shift them.
  return "{\"sinks\":[" + std::string(sink) + "]}";
}

// The eleven names match the "11 elements" expected from the array form of an http sink. The tag
// `kind` is not among them because it is consumed before the members are read.
constexpr const char* kHttpMembers =
    "expected one of `name`, `url`, `allow`, `allow_loopback`, `bearer_token_env`, `hmac_secret_env`, "
    "`timeout_ms`, `connect_timeout_ms`, `filter`, `include_payload`, `delivery`";

// Documents the decoder refuses, with the whole message the caller sees.
TEST(EventsConfigDecode, Refusals) {
  // Decoding faults carry this prefix and validation faults do not, so the text alone shows which
  // stage refused a document.
  const std::string p = "events config is not valid: ";
  // Left without its closing brace so that a case can append members. It fills columns 11 to 67;
  // with `,"retries":3}` added the sink ends at column 80, and the unknown field is reported at
  // 81.
  const std::string http = R"({"kind":"http","name":"a","url":"https://x","allow":["x"])";
  // Two kinds of position appear below. A bad tag is reported where it was read: in
  // `{"kind":"smtp"}` the value ends at column 24. A bad member is reported just after its sink:
  // `{"kind":"http"}` fills columns 11 to 25, so the missing name is placed at 26, whether a
  // bracket or a comma follows.
  const std::pair<std::string, std::string> cases[] = {
      // The top level.
      {"{}", p + "missing field `sinks` at line 1 column 2"},
      {R"({"sinks":[],"extra":1})", p + "unknown field `extra`, expected `source` or `sinks` at line 1 column 20"},
      {R"({"sinks":[],"sinks":[]})", p + "duplicate field `sinks` at line 1 column 20"},
      {R"({"source":null,"sinks":[]})", p + "invalid type: null, expected a string at line 1 column 14"},
      {R"({"sinks":{}})", p + "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"sinks":null})", p + "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"sinks":[]} {"sinks":[]})", p + "trailing characters at line 1 column 14"},
      {"[]", p + "invalid length 1, expected struct EventsConfig with 2 elements at line 1 column 2"},
      {R"(["/x"])", p + "invalid length 1, expected struct EventsConfig with 2 elements at line 1 column 6"},
      {"5", p + "invalid type: integer `5`, expected struct EventsConfig at line 1 column 1"},
      {"{\n\"sinks\":", p + "EOF while parsing a value at line 2 column 8"},
      // The sink union: the tag is read where it stands.
      {wrap(R"({"name":"a"})"), p + "missing field `kind` at line 1 column 22"},
      {wrap(R"({"kind":"smtp"})"),
       p + "unknown variant `smtp`, expected one of `http`, `redis_streams`, `kafka`, `nats` at line 1 column 24"},
      {wrap(R"({"kind":5})"), p + "invalid type: integer `5`, expected variant identifier at line 1 column 19"},
      {wrap(R"({"kind":"http","kind":"nats"})"), p + "duplicate field `kind` at line 1 column 32"},
      {wrap("5"), p + "invalid type: integer `5`, expected internally tagged enum SinkConfig at line 1 column 11"},
      {wrap("[]"), p + "missing field `kind` at line 1 column 12"},
      {wrap(R"({"kind":"http",})"), p + "trailing comma at line 1 column 26"},
      // Faults inside a sink are placed where the sink list stands after that sink.
      {wrap(R"({"kind":"http"})"), p + "missing field `name` at line 1 column 26"},
      {wrap(R"({"kind":"http"},{"kind":"nats"})"), p + "missing field `name` at line 1 column 26"},
      {wrap(R"(["http"])"),
       p + "invalid length 0, expected struct HttpSinkConfig with 11 elements at line 1 column 19"},
      {wrap(http + R"(,"retries":3})"), p + "unknown field `retries`, " + kHttpMembers + " at line 1 column 81"},
      {wrap(R"({"kind":"http","name":5})"), p + "invalid type: integer `5`, expected a string at line 1 column 35"},
      {wrap(http + R"(,"delivery":{"buffer":1,"size":2}})"),
       p + "unknown field `size`, expected one of `buffer`, `max_attempts`, `max_batch` at line 1 column 102"},
      {wrap(http + R"(,"delivery":[1,2,3,4]})"), p + "trailing characters at line 1 column 90"},
      {wrap(http + R"(,"delivery":{"buffer":-1}})"),
       p + "invalid value: integer `-1`, expected u64 at line 1 column 94"},
      {wrap(http + R"(,"filter":{"kinds":[]}})"),
       p + "unknown field `kinds`, expected one of `namespaces`, `queues`, `tasks`, `types` at line 1 column 91"},
      {wrap(R"({"kind":"nats","name":"n","url_env":"U","subject":"s","mode":"Core"})"),
       p + "unknown variant `Core`, expected `jetstream` or `core` at line 1 column 79"},
      {wrap(R"({"kind":"kafka","name":"k","brokers":["b:1"],"topic":"t","sasl":{"mechanism":"md5",)"
            R"("username_env":"U","password_env":"P"}})"),
       p + "unknown variant `md5`, expected one of `plain`, `scram-sha-256`, `scram-sha-512` at line 1 column 133"},
      {wrap(R"({"kind":"kafka","name":"k","brokers":["b:1"],"topic":"t","sasl":{"mechanism":3,)"
            R"("username_env":"U","password_env":"P"}})"),
       p + "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 129"},
      {wrap(R"({"kind":"kafka","name":"k","brokers":["b:1"],"topic":"t","sasl":{"mechanism":"plain"}})"),
       p + "missing field `username_env` at line 1 column 97"},
      // The first sink that fails ends the list, whatever follows.
      {R"({"sinks":[{"kind":"redis_streams","name":"a","url_env":"U","stream":"s"},)"
       R"({"kind":"redis_streams","name":"b"}]})",
       p + "missing field `url_env` at line 1 column 109"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and printing the document identifies the
  // row that failed.
  for (const auto& [doc, message] : cases) EXPECT_EQ(outcome(doc), message) << doc;
}

// Uses the decoder alone, because validation would refuse some of these documents, such as the one
// with an empty sink list.
TEST(EventsConfigDecode, AcceptedForms) {
  // Blanks and a line break after the document are accepted, whereas a second document there is
  // refused as trailing characters.
  auto c = decode_events_config(R"({"sinks":[]}  )"
                                "\n ");
  ASSERT_TRUE(c) << c.error().display();
  // The document gives no source, so this is the default.
  EXPECT_EQ(c->source, "/tarvok");
  EXPECT_TRUE(c->sinks.empty());
  // Structs may be written as arrays. The outer one holds source and sinks; the inner one holds
  // the tag and then the members in order. Null fills an optional slot that must be passed over to
  // reach the subject, and members after the last element take their defaults.
  auto positional = decode_events_config(R"(["/svc",[["nats","n","U",null,null,"s"]]])");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->source, "/svc");
  ASSERT_EQ(positional->sinks.size(), 1u);
  // std::get throws if the variant holds another sink type, so a wrongly chosen kind fails the
  // test as well.
  EXPECT_EQ(std::get<NatsSinkConfig>(positional->sinks[0].config).subject, "s");

  // The tag may stand anywhere, and the array form lists the members in declaration order.
  const char* kinds_anywhere[] = {
      R"({"kind":"redis_streams","name":"r","url_env":"U","stream":"s"})",
      R"({"name":"r","url_env":"U","stream":"s","kind":"redis_streams"})",
      R"(["redis_streams","r","U","s"])",
  };
  // The three spellings must give the same sink, so one set of checks serves them all.
  for (const char* sink : kinds_anywhere) {
    auto d = decode_events_config(R"({"source":"/svc","sinks":[)" + std::string(sink) + "]}");
    ASSERT_TRUE(d) << sink << ": " << d.error().display();
    ASSERT_EQ(d->sinks.size(), 1u);
    // get_if yields null for the wrong alternative, which lets the next line stop the test and
    // print the spelling at fault.
    const auto* r = std::get_if<RedisSinkConfig>(&d->sinks[0].config);
    ASSERT_NE(r, nullptr) << sink;
    EXPECT_EQ(r->name, "r");
    EXPECT_EQ(r->url_env, "U");
    EXPECT_EQ(r->stream, "s");
    // None of the spellings mentions max_len, delivery or include_payload, so the values from here
    // on are the defaults.
    EXPECT_EQ(r->max_len, 100000u);
    EXPECT_EQ(r->delivery.buffer, 10000u);
    EXPECT_EQ(r->delivery.max_attempts, 5u);
    EXPECT_EQ(r->delivery.max_batch, 1u);
    EXPECT_FALSE(r->include_payload);
  }

  // Gathers the less usual spellings in one document: a struct given as a short array, an enum
  // given by index or as a one-key map, null for an optional member, and a repeated list entry.
  auto all = decode_events_config(R"({"sinks":[
      {"kind":"http","name":"h","url":"https://x","allow":["x"],"delivery":[7]},
      {"kind":"kafka","name":"k","brokers":["b:1"],"topic":"t","sasl":{"mechanism":1,"username_env":"U",
       "password_env":"P"}},
      {"kind":"kafka","name":"k2","brokers":["b:1"],"topic":"t","sasl":null},
      {"kind":"nats","name":"n","url_env":"U","subject":"s","mode":{"core":null},
       "filter":{"types":["job.failed","job.failed"],"queues":null}}]})");
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->sinks.size(), 4u);
  const auto& h = std::get<HttpSinkConfig>(all->sinks[0].config);
  EXPECT_EQ(h.timeout_ms, 10000u);
  EXPECT_EQ(h.connect_timeout_ms, 5000u);
  // `[7]` fills only the first delivery member, and the others keep their defaults.
  EXPECT_EQ(h.delivery.buffer, 7u);
  EXPECT_EQ(h.delivery.max_attempts, 5u);
  EXPECT_FALSE(h.bearer_token_env);
  const auto& k = std::get<KafkaSinkConfig>(all->sinks[1].config);
  ASSERT_TRUE(k.sasl);
  // Indexes count from 0 in the order plain, scram-sha-256, scram-sha-512, so 1 selects the
  // second.
  EXPECT_EQ(k.sasl->mechanism, KafkaSaslMechanism::ScramSha256);
  EXPECT_FALSE(k.tls);
  // An explicit null leaves sasl absent, just as omitting it would.
  EXPECT_FALSE(std::get<KafkaSinkConfig>(all->sinks[2].config).sasl);
  const auto& n = std::get<NatsSinkConfig>(all->sinks[3].config);
  EXPECT_EQ(n.mode, NatsMode::Core);
  // The repeated name survives: decoding neither removes duplicates nor reorders the list.
  EXPECT_EQ(n.filter.types, (std::vector<std::string>{"job.failed", "job.failed"}));
  EXPECT_EQ(all->sinks[3].kind(), SinkKind::Nats);
  EXPECT_EQ(all->sinks[3].name(), "n");
}

// Valid sinks of every kind; each validation case breaks one rule of one of them.
std::string http_sink(std::string_view extra = "", std::string_view name = "h") {
  // The extra text goes straight before the closing brace, so it must begin with its own comma.
  // The name is pasted in unescaped and must not contain quotes or backslashes.
  return R"({"kind":"http","name":")" + std::string(name) +
         R"(","url":"https://hooks.example","allow":["hooks.example"])" + std::string(extra) + "}";
}
// Holds only the tag and the name. The caller adds url_env and stream, starting with a comma.
std::string redis_sink(std::string_view members) {
  return R"({"kind":"redis_streams","name":"r")" + std::string(members) + "}";
}
// Not valid by itself: the caller must supply brokers and topic, again starting with a comma.
std::string kafka_sink(std::string_view members) {
  return R"({"kind":"kafka","name":"k")" + std::string(members) + "}";
}
// url_env is already filled in, so the case about an empty url_env writes its sink out in full.
std::string nats_sink(std::string_view members) {
  return R"({"kind":"nats","name":"n","url_env":"NATS_URL")" + std::string(members) + "}";
}

// Several documents break two rules at once to fix which one is reported. A blank source wins over
// an empty sink list, and with buffer and max_attempts both 0 the buffer is named.
TEST(EventsConfigValidate, RulesInOrder) {
  // Valid brokers and topic, so that the cases using it get past those rules to the later ones.
  const std::string k_ok = R"(,"brokers":["b:9092"],"topic":"events")";
  // The longest topic allowed. One row uses it as it is and passes; the next appends one more
  // letter, making 250, and is refused.
  const std::string topic249(249, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sinks":[]})", "events config names no sinks"},
      {R"({"source":"  ","sinks":[]})", "events config source must not be empty"},
      {R"({"source":"\u3000","sinks":[)" + http_sink() + "]}", "events config source must not be empty"},
      {wrap(http_sink("", "a") + "," + http_sink("", "a")), "events sink name 'a' is empty or not unique"},
      {wrap(http_sink("", "a") + "," + http_sink("", "a ")), "ok"},
      {wrap(http_sink("", " ")), "events sink name ' ' is empty or not unique"},
      {wrap(http_sink(R"(,"filter":{"types":["job.failed","job.Failed"]})")),
       "events sink 'h': unknown event type 'job.Failed'"},
      {wrap(http_sink(R"(,"delivery":{"buffer":0,"max_attempts":0})")),
       "events sink 'h': delivery.buffer must be at least 1"},
      {wrap(http_sink(R"(,"delivery":{"max_attempts":0})")),
       "events sink 'h': delivery.max_attempts must be at least 1"},
      {wrap(http_sink(R"(,"delivery":{"max_batch":1001})")),
       "events sink 'h': delivery.max_batch must be between 1 and 1000"},
      {wrap(http_sink(R"(,"delivery":{"max_batch":0})")),
       "events sink 'h': delivery.max_batch must be between 1 and 1000"},
      {wrap(http_sink(R"(,"delivery":{"max_batch":1000})")), "ok"},
      // http
      {wrap(R"({"kind":"http","name":"h","url":"https://x","allow":[]})"),
       "events sink 'h': allow must name at least one host or network"},
      {wrap(http_sink(R"(,"connect_timeout_ms":0)")), "events sink 'h': timeouts must be at least 1 ms"},
      {wrap(http_sink(R"(,"timeout_ms":0)")), "events sink 'h': timeouts must be at least 1 ms"},
      // redis_streams
      {wrap(redis_sink(R"(,"url_env":" ","stream":"s")")), "events sink 'r': url_env must not be empty"},
      {wrap(redis_sink(R"(,"url_env":"U","stream":"")")), "events sink 'r': stream must not be empty"},
      {wrap(redis_sink(R"(,"url_env":"U","stream":"s","max_len":0)")), "events sink 'r': max_len must be at least 1"},
      {wrap(redis_sink(R"(,"url_env":"U","stream":"s")")), "ok"},
      // kafka
      {wrap(kafka_sink(R"(,"brokers":[],"topic":"t")")),
       "events sink 'k': brokers must name at least one host:port, none empty"},
      {wrap(kafka_sink(R"(,"brokers":["b:1","\t"],"topic":"t")")),
       "events sink 'k': brokers must name at least one host:port, none empty"},
      {wrap(kafka_sink(R"(,"brokers":["b:1"],"topic":")" + topic249 + "\"")), "ok"},
      {wrap(kafka_sink(R"(,"brokers":["b:1"],"topic":")" + topic249 + "a\"")),
       "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {wrap(kafka_sink(R"(,"brokers":["b:1"],"topic":"..")")),
       "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {wrap(kafka_sink(R"(,"brokers":["b:1"],"topic":"a/b")")),
       "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {wrap(kafka_sink(R"(,"brokers":["b:1"],"topic":"")")),
       "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {wrap(kafka_sink(k_ok + R"(,"timeout_ms":0)")), "events sink 'k': timeout_ms must be at least 1"},
      {wrap(kafka_sink(k_ok + R"(,"ca_file":"/ca.pem")")), "events sink 'k': ca_file needs tls"},
      {wrap(kafka_sink(k_ok + R"(,"tls":true,"ca_file":"/ca.pem")")), "ok"},
      {wrap(kafka_sink(k_ok + R"(,"sasl":{"mechanism":"scram-sha-512","username_env":" ","password_env":"P"})")),
       "events sink 'k': sasl username_env and password_env must not be empty"},
      {wrap(kafka_sink(k_ok + R"(,"sasl":{"mechanism":"plain","username_env":"U","password_env":"P"})")),
       "events sink 'k': sasl mechanism 'plain' sends the password in clear, so it needs tls"},
      {wrap(kafka_sink(k_ok + R"(,"tls":true,"sasl":{"mechanism":"plain","username_env":"U","password_env":"P"})")),
       "ok"},
      {wrap(kafka_sink(k_ok + R"(,"sasl":{"mechanism":"scram-sha-256","username_env":"U","password_env":"P"})")), "ok"},
      // nats
      {wrap(R"({"kind":"nats","name":"n","url_env":"","subject":"s"})"), "events sink 'n': url_env must not be empty"},
      {wrap(nats_sink(R"(,"credentials_env":" ","subject":"s")")),
       "events sink 'n': credentials_env must not be empty"},
      {wrap(nats_sink(R"(,"subject":"s","timeout_ms":0)")), "events sink 'n': timeout_ms must be at least 1"},
      {wrap(nats_sink(R"(,"subject":"a.{queue}.")")),
       "events sink 'n': subject must not be empty, start or end with '.', or contain '..'"},
      {wrap(nats_sink(R"(,"subject":"events.{namespace}.{queue}.{type}")")), "ok"},
      // The first failing sink is reported.
      {wrap(http_sink() + "," + redis_sink(R"(,"url_env":"","stream":"s")") + "," +
            kafka_sink(R"(,"brokers":[],"topic":"t")")),
       "events sink 'r': url_env must not be empty"},
  };
  // A document with a decoding mistake cannot pass by accident, because its message would start
  // with the decoder's prefix.
  for (const auto& [doc, message] : cases) EXPECT_EQ(outcome(doc), message) << doc;
}

// Holds an environment variable in a known state for the length of a test. The destructor unsets
// the variable and does not bring back an earlier value, so use it for names that nothing else
// relies on.
class ScopedEnv {
 public:
  // A null value means that the variable must be absent, which is different from an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      // The last argument makes setenv replace a value that is already there.
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Keeps the pointer, not a copy, so the name must outlive the object. String literals do.
  const char* name_;
};

TEST(EventsConfigEnv, CredentialsNameTheVariableNeverTheValue) {
  ScopedEnv set("TARVOK_TEST_EVENTS_SECRET", " s3cret ");
  ScopedEnv empty("TARVOK_TEST_EVENTS_EMPTY", "");
  // These two bytes are not valid UTF-8.
  ScopedEnv bad("TARVOK_TEST_EVENTS_BADUTF8", "\xff\xfe");
  // Removes the variable first, so that the result does not depend on the shell that runs the
  // tests.
  ScopedEnv unset("TARVOK_TEST_EVENTS_UNSET", nullptr);

  // With no variable named, the read succeeds and yields no credential; only a named variable that
  // cannot be used is an error.
  EXPECT_EQ(read_env_credential("hmac_secret_env", std::nullopt).value(), std::nullopt);
  // The surrounding blanks are kept, since they may be part of a secret.
  EXPECT_EQ(read_env_credential("hmac_secret_env", "TARVOK_TEST_EVENTS_SECRET").value(), " s3cret ");
  EXPECT_EQ(read_sasl_credential("password_env", "TARVOK_TEST_EVENTS_SECRET").value(), " s3cret ");
  // Empty, undecodable and unset variables give one and the same message. It names the config
  // field and the variable, and nothing of the content.
  for (const char* var : {"TARVOK_TEST_EVENTS_EMPTY", "TARVOK_TEST_EVENTS_BADUTF8", "TARVOK_TEST_EVENTS_UNSET"}) {
    EXPECT_EQ(read_env_credential("bearer_token_env", std::string(var)).error(),
              std::string("bearer_token_env names '") + var + "', which is unset or empty");
    // The sasl reader puts "sasl." before the field name, which tells the user where in the sink
    // to look.
    EXPECT_EQ(read_sasl_credential("username_env", var).error(),
              std::string("sasl.username_env names '") + var + "', which is unset or empty");
  }
}

// Building starts from a config that has already been parsed and validated, and is done for one
// sink at a time.
TEST(EventsConfigBuild, EachKindIsBuiltByItsOwnConstructor) {
  auto c =
      parse_events_config(wrap(http_sink() + "," + redis_sink(R"(,"url_env":"U","stream":"s")") + "," +
                               kafka_sink(R"(,"brokers":["b:1"],"topic":"t")") + "," + nats_sink(R"(,"subject":"s")")));
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_EQ(c->sinks.front().kind(), SinkKind::Http);
  auto http = build_event_sink(c->sinks.front(), c->source);
  EXPECT_TRUE(http) << http.error().display();
  // The http sink was checked above, so the loop starts at the second entry.
  for (const SinkConfig& sink : std::span(c->sinks).subspan(1)) {
    auto built = build_event_sink(sink, c->source);
    if (sink.kind() == SinkKind::Kafka) {
      EXPECT_TRUE(built) << built.error().display();  // built without connecting
      continue;
    }
    ASSERT_FALSE(built) << sink.name();
    // Setup separates a failure to build a sink from a document that was refused earlier.
    EXPECT_EQ(built.error().kind, EventsConfigError::Kind::Setup);
    // The Redis and NATS constructors run and find their variables unset.
    const std::string expected = "url_env names '" + std::string(sink.kind() == SinkKind::Nats ? "NATS_URL" : "U") +
                                 "', which is unset or empty";
    // Holds only while U and NATS_URL are unset in the environment of the test run. The message
    // begins with the sink's name, so that one sink among several can be found.
    EXPECT_EQ(built.error().display(), "events sink '" + sink.name() + "': " + expected);
  }
}

}  // namespace
}  // namespace tarvok::events
