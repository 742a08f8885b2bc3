/*
 * Decodes the events configuration from JSON, checks its rules and reads the secrets it names from
 * the environment. Constant field tables drive the record reader. The sink list reader calls
 * decode_sink_config per element, which finds the kind and rereads the sink's text with that
 * kind's table. parse_events_config validates only after the whole document has decoded, and the
 * first failure ends the work. Environment variables are touched only by the credential readers,
 * so a configuration can validate while a variable it names is unset.
 */
#include "events/config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "events/event.hpp"
#include "events/subject.hpp"
#include "json/record.hpp"
#include "util/unicode.hpp"

namespace tarvok::events {

namespace {

using json::field;
using json::Presence;

constexpr std::string_view kKindKey = "kind";
constexpr std::string_view kSinkConfigShape = "internally tagged enum SinkConfig";
constexpr std::string_view kVariantIdentifier = "variant identifier";

constexpr auto kDeliveryFields =
    json::record<Delivery>("Delivery", field("buffer", &Delivery::buffer, Presence::Defaulted),
                           field("max_attempts", &Delivery::max_attempts, Presence::Defaulted),
                           field("max_batch", &Delivery::max_batch, Presence::Defaulted))
        .refuse_unknown();

constexpr auto kFilterFields =
    json::record<Filter>("Filter", field("namespaces", &Filter::namespaces, Presence::Defaulted),
                         field("queues", &Filter::queues, Presence::Defaulted),
                         field("tasks", &Filter::tasks, Presence::Defaulted),
                         field("types", &Filter::types, Presence::Defaulted))
        .refuse_unknown();

constexpr auto kKafkaSaslFields = json::record<KafkaSasl>("KafkaSasl", field("mechanism", &KafkaSasl::mechanism),
                                                          field("username_env", &KafkaSasl::username_env),
                                                          field("password_env", &KafkaSasl::password_env))
                                      .refuse_unknown();

// The order of the fields matters: a sink may also be written as an array whose values are matched
// by position, so moving or inserting a field changes the meaning of such configurations. The tag
// must be skipped because the object form is reread with "kind" still in it, which refuse_unknown
// would otherwise reject.
constexpr auto kHttpFields =
    json::record<HttpSinkConfig>("HttpSinkConfig", field("name", &HttpSinkConfig::name),
                                 field("url", &HttpSinkConfig::url), field("allow", &HttpSinkConfig::allow),
                                 field("allow_loopback", &HttpSinkConfig::allow_loopback, Presence::Defaulted),
                                 field("bearer_token_env", &HttpSinkConfig::bearer_token_env),
                                 field("hmac_secret_env", &HttpSinkConfig::hmac_secret_env),
                                 field("timeout_ms", &HttpSinkConfig::timeout_ms, Presence::Defaulted),
                                 field("connect_timeout_ms", &HttpSinkConfig::connect_timeout_ms, Presence::Defaulted),
                                 field("filter", &HttpSinkConfig::filter, Presence::Defaulted),
                                 field("include_payload", &HttpSinkConfig::include_payload, Presence::Defaulted),
                                 field("delivery", &HttpSinkConfig::delivery, Presence::Defaulted))
        .refuse_unknown()
        .skipping_tag(kKindKey);

constexpr auto kRedisFields =
    json::record<RedisSinkConfig>(
        "RedisSinkConfig", field("name", &RedisSinkConfig::name), field("url_env", &RedisSinkConfig::url_env),
        field("stream", &RedisSinkConfig::stream), field("max_len", &RedisSinkConfig::max_len, Presence::Defaulted),
        field("filter", &RedisSinkConfig::filter, Presence::Defaulted),
        field("include_payload", &RedisSinkConfig::include_payload, Presence::Defaulted),
        field("delivery", &RedisSinkConfig::delivery, Presence::Defaulted))
        .refuse_unknown()
        .skipping_tag(kKindKey);

constexpr auto kKafkaFields =
    json::record<KafkaSinkConfig>("KafkaSinkConfig", field("name", &KafkaSinkConfig::name),
                                  field("brokers", &KafkaSinkConfig::brokers), field("topic", &KafkaSinkConfig::topic),
                                  field("tls", &KafkaSinkConfig::tls, Presence::Defaulted),
                                  field("ca_file", &KafkaSinkConfig::ca_file), field("sasl", &KafkaSinkConfig::sasl),
                                  field("timeout_ms", &KafkaSinkConfig::timeout_ms, Presence::Defaulted),
                                  field("filter", &KafkaSinkConfig::filter, Presence::Defaulted),
                                  field("include_payload", &KafkaSinkConfig::include_payload, Presence::Defaulted),
                                  field("delivery", &KafkaSinkConfig::delivery, Presence::Defaulted))
        .refuse_unknown()
        .skipping_tag(kKindKey);

constexpr auto kNatsFields =
    json::record<NatsSinkConfig>(
        "NatsSinkConfig", field("name", &NatsSinkConfig::name), field("url_env", &NatsSinkConfig::url_env),
        field("credentials_env", &NatsSinkConfig::credentials_env), field("ca_file", &NatsSinkConfig::ca_file),
        field("subject", &NatsSinkConfig::subject), field("mode", &NatsSinkConfig::mode, Presence::Defaulted),
        field("timeout_ms", &NatsSinkConfig::timeout_ms, Presence::Defaulted),
        field("filter", &NatsSinkConfig::filter, Presence::Defaulted),
        field("include_payload", &NatsSinkConfig::include_payload, Presence::Defaulted),
        field("delivery", &NatsSinkConfig::delivery, Presence::Defaulted))
        .refuse_unknown()
        .skipping_tag(kKindKey);

constexpr auto kEventsConfigFields =
    json::record<EventsConfig>("EventsConfig", field("source", &EventsConfig::source, Presence::Defaulted),
                               field("sinks", &EventsConfig::sinks))
        .refuse_unknown();

// The variant record of `kind`, read from the sink's own text (its tag already read).
template <class Rec, class Def>
json::JsonResult<SinkConfig> read_variant(const Def& def, std::string_view sink_text) {
  // This reader sees only the sink's own text, so a position in it would count from the start of
  // the sink and not of the document.
  json::Reader sub(sink_text, false);
  Rec rec{};
  if (auto st = json::read_record(sub, def, rec); !st) return std::unexpected(std::move(st).error());
  return SinkConfig{std::move(rec)};
}

// A new kind needs a case here as well as a name, a variant alternative and a kind_rule_failure
// overload.
json::JsonResult<SinkConfig> read_variant_of(SinkKind kind, std::string_view sink_text) {
  switch (kind) {
    case SinkKind::Http:
      return read_variant<HttpSinkConfig>(kHttpFields, sink_text);
    case SinkKind::RedisStreams:
      return read_variant<RedisSinkConfig>(kRedisFields, sink_text);
    case SinkKind::Kafka:
      return read_variant<KafkaSinkConfig>(kKafkaFields, sink_text);
    case SinkKind::Nats:
      return read_variant<NatsSinkConfig>(kNatsFields, sink_text);
  }
  // Reached only by a value outside the four cases, for example when a name is added to
  // kSinkKindNames without a case above.
  return std::unexpected(JsonError{"unreachable sink kind", std::nullopt, std::nullopt});
}

// The position in kSinkKindNames is the enum value: "kafka" stands at index 2, which is
// SinkKind::Kafka. The comparison is exact, so "Kafka" is refused as an unknown variant.
json::JsonResult<SinkKind> read_kind(json::Reader& r) {
  auto name = r.read_string_view(kVariantIdentifier);
  if (!name) return std::unexpected(std::move(name).error());
  for (std::size_t i = 0; i < kSinkKindNames.size(); ++i) {
    if (kSinkKindNames[i] == *name) return static_cast<SinkKind>(i);
  }
  return std::unexpected(r.error(json::unknown_variant(*name, kSinkKindNames)));
}

// Sets index only on success; callers cast it to their enum, so the names must stand in enum
// order.
json::Status read_named_enum(json::Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  auto i = json::read_unit_variant(r, names);
  if (!i) return std::unexpected(std::move(i).error());
  index = *i;
  return {};
}

// Ranges are compared directly instead of through the locale-dependent character functions, so a
// byte outside ASCII is refused. "jobs.v1" passes; "jobs/v1" fails on the slash.
bool valid_kafka_topic(std::string_view topic) {
  if (topic.empty() || topic.size() > 249 || topic == "." || topic == "..") return false;
  for (const char c : topic) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One overload exists per sink type, and validation picks it through std::visit, so an alternative
// without one does not compile. The result is the first broken rule, or nullopt. The URL is not
// examined here; an unusable one shows up when the sink is built.
std::optional<std::string> kind_rule_failure(const HttpSinkConfig& c) {
  if (c.allow.empty()) return "allow must name at least one host or network";
  if (c.timeout_ms < 1 || c.connect_timeout_ms < 1) return "timeouts must be at least 1 ms";
  return std::nullopt;
}

std::optional<std::string> kind_rule_failure(const RedisSinkConfig& c) {
  if (is_blank(c.url_env)) return "url_env must not be empty";
  if (is_blank(c.stream)) return "stream must not be empty";
  if (c.max_len < 1) return "max_len must be at least 1";
  return std::nullopt;
}

std::optional<std::string> kind_rule_failure(const KafkaSinkConfig& c) {
  // An empty list fails at once, and one blank entry makes the flag false for good, so a list with
  // one good and one blank broker is refused.
  bool brokers_ok = !c.brokers.empty();
  for (const auto& b : c.brokers) brokers_ok = brokers_ok && !is_blank(b);
  if (!brokers_ok) return "brokers must name at least one host:port, none empty";
  if (!valid_kafka_topic(c.topic)) return "topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'";
  if (c.timeout_ms < 1) return "timeout_ms must be at least 1";
  // A CA file has no use on a plain connection, so the pair is refused instead of the file being
  // silently ignored.
  if (c.ca_file && !c.tls) return "ca_file needs tls";
  if (c.sasl) {
    if (is_blank(c.sasl->username_env) || is_blank(c.sasl->password_env)) {
      return "sasl username_env and password_env must not be empty";
    }
    // The SCRAM mechanisms are accepted without TLS because they prove knowledge of the password
    // without sending it.
    if (c.sasl->mechanism == KafkaSaslMechanism::Plain && !c.tls) {
      return "sasl mechanism 'plain' sends the password in clear, so it needs tls";
    }
  }
  return std::nullopt;
}

std::optional<std::string> kind_rule_failure(const NatsSinkConfig& c) {
  if (is_blank(c.url_env)) return "url_env must not be empty";
  // Leaving credentials_env out is allowed; giving it a blank name is not.
  if (c.credentials_env && is_blank(*c.credentials_env)) return "credentials_env must not be empty";
  if (c.timeout_ms < 1) return "timeout_ms must be at least 1";
  // The template is parsed only to test it: the result is dropped, and a parse error becomes the
  // rule's message.
  if (auto tmpl = parse_subject_template(c.subject); !tmpl) return tmpl.error();
  return std::nullopt;
}

// The value of an environment variable when it is set, valid UTF-8 and not empty (untrimmed).
std::optional<std::string> usable_env(std::string_view variable) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The value is then copied, since a later change to the environment may invalidate the returned
  // pointer.
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string_view sink_kind_name(SinkKind kind) {
  // Indexes the name table by enum value, the reverse of read_kind.
  return kSinkKindNames[static_cast<std::size_t>(kind)];
}

// The explicit return type keeps this a reference into the active alternative; with a deduced one
// the lambda would return a copy and the caller would hold a dangling reference. The reference
// lasts only while this SinkConfig lives and its variant is not reassigned.
const std::string& SinkConfig::name() const {
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, config);
}
const Filter& SinkConfig::filter() const {
  return std::visit([](const auto& c) -> const Filter& { return c.filter; }, config);
}
bool SinkConfig::include_payload() const {
  // A bool is returned by value, so no explicit return type is needed here. Every alternative must
  // have the member for the visit to compile.
  return std::visit([](const auto& c) { return c.include_payload; }, config);
}
const Delivery& SinkConfig::delivery() const {
  return std::visit([](const auto& c) -> const Delivery& { return c.delivery; }, config);
}

std::string EventsConfigError::display() const {
  switch (kind) {
    case Kind::Parse:
      return fmt::format("events config is not valid: {}", message);
    case Kind::EmptySource:
      return "events config source must not be empty";
    case Kind::NoSinks:
      return "events config names no sinks";
    case Kind::DuplicateName:
      return fmt::format("events sink name '{}' is empty or not unique", sink);
    case Kind::UnknownEventType:
      return fmt::format("events sink '{}': unknown event type '{}'", sink, message);
    case Kind::Invalid:
    case Kind::Setup:
      return fmt::format("events sink '{}': {}", sink, message);
  }
  return message;
}

std::string default_events_source() {
  return std::string(kDefaultEventsSource);
}

json::Status read_json(json::Reader& r, Delivery& out) {
  return json::read_record(r, kDeliveryFields, out);
}
json::Status read_json(json::Reader& r, Filter& out) {
  return json::read_record(r, kFilterFields, out);
}
json::Status read_json(json::Reader& r, KafkaSasl& out) {
  return json::read_record(r, kKafkaSaslFields, out);
}

// Peeks first because a number and a name need different reads. The output is assigned only after
// the input has been accepted.
json::Status read_json(json::Reader& r, KafkaSaslMechanism& out) {
  // Also by index, 0 to 2.
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == json::Kind::Number) {
    auto n = r.read_number("variant index 0 <= i < 3");
    if (!n) return std::unexpected(std::move(n).error());
    // Index 1 selects ScramSha256, while 3 is refused because the table has three names; a number
    // that is not a non-negative integer fails the type test first. The bound follows the table,
    // but the "3" in the two message texts must be changed by hand.
    if (n->type != json::Number::Type::PosInt || n->u >= kKafkaSaslMechanismNames.size()) {
      return std::unexpected(r.error(json::invalid_value(n->describe(), "variant index 0 <= i < 3")));
    }
    out = static_cast<KafkaSaslMechanism>(n->u);
    return {};
  }
  std::size_t index = 0;
  if (auto st = read_named_enum(r, kKafkaSaslMechanismNames, index); !st) return st;
  out = static_cast<KafkaSaslMechanism>(index);
  return {};
}

json::Status read_json(json::Reader& r, NatsMode& out) {
  std::size_t index = 0;
  if (auto st = read_named_enum(r, kNatsModeNames, index); !st) return st;
  out = static_cast<NatsMode>(index);
  return {};
}

// Works in two passes: the first walks the sink in r to find the kind and skip the rest, the
// second reads the saved text with the table for that kind. On success r stands just after the
// sink, ready for the next list element.
json::JsonResult<SinkConfig> decode_sink_config(json::Reader& r) {
  // The sink is read whole first: "kind" may stand anywhere in it.
  auto shape = r.peek();
  if (!shape) return std::unexpected(std::move(shape).error());
  const std::size_t start = r.offset();
  std::optional<SinkKind> kind;
  std::string sink_text;
  if (*shape == json::Kind::Object) {
    if (auto st = r.begin_object(kSinkConfigShape); !st) return std::unexpected(std::move(st).error());
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key).error());
      if (!*key) break;
      if (**key == kKindKey) {
        // Only a repeated "kind" is caught in this pass; other keys are merely skipped, and their
        // checks are left to the record reader.
        if (kind) return std::unexpected(r.error(json::duplicate_field(kKindKey)));
        auto k = read_kind(r);
        if (!k) return std::unexpected(std::move(k).error());
        kind = *k;
      } else if (auto st = r.skip_value(); !st) {
        return std::unexpected(std::move(st).error());
      }
    }
    if (!kind) return std::unexpected(r.error(json::missing_field(kKindKey)));
    // Relies on next_key having consumed the closing brace when it reported the end, so the slice
    // is the complete object.
    sink_text = std::string(r.text().substr(start, r.offset() - start));
  } else if (*shape == json::Kind::Array) {
    // ["kind", member values in declaration order...]
    if (auto st = r.begin_array(kSinkConfigShape); !st) return std::unexpected(std::move(st).error());
    auto first = r.next_element();
    if (!first) return std::unexpected(std::move(first).error());
    if (!*first) return std::unexpected(r.error(json::missing_field(kKindKey)));
    auto k = read_kind(r);
    if (!k) return std::unexpected(std::move(k).error());
    kind = *k;
    // The reader is just behind the kind string here, so what follows up to the closing bracket
    // holds the remaining values.
    const std::size_t after_kind = r.offset();
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) break;
      if (auto st = r.skip_value(); !st) return std::unexpected(std::move(st).error());
    }
    std::string_view rest = r.text().substr(after_kind, r.offset() - after_kind);
    // With ["nats", "a", "U"] the rest is `, "a", "U"]`; dropping the comma and putting a bracket
    // in front gives `[ "a", "U"]`, an array without the tag. With ["nats"] the rest is "]", which
    // becomes "[]". The std::min matters because a failed search returns npos, and removing more
    // than the view holds is undefined.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    sink_text = fmt::format("[{}", rest);
  } else {
    return std::unexpected(r.invalid_type(kSinkConfigShape));
  }
  // Both branches that get here have set kind, so the dereference holds.
  return read_variant_of(*kind, sink_text);
}

json::Status read_json(json::Reader& r, std::vector<SinkConfig>& out) {
  if (auto st = r.begin_array(); !st) return st;
  out.clear();
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    // An empty array is a successful read; it is validation that refuses a configuration without
    // sinks.
    if (!*more) return {};
    auto sink = decode_sink_config(r);
    if (!sink) {
      JsonError e = std::move(sink).error();
      // An error that already has a line was raised on the document's reader and is kept as it is.
      // For the others, the result of end_array is ignored, since the sink's own message must be
      // reported and not a complaint about the list.
      if (!e.line) {
        // A failure inside the buffered sink is placed where the list reader stands after it.
        (void)r.end_array();
        e = r.error(e.message);
      }
      // Drops the sinks read before the failing one, so no partial list is left behind.
      out.clear();
      return std::unexpected(std::move(e));
    }
    out.push_back(std::move(*sink));
  }
}

json::JsonResult<EventsConfig> decode_events_config(std::string_view text) {
  return json::decode_record(kEventsConfigFields, text);
}

// The source and the presence of sinks are checked first, then the sinks in order. Within a sink
// the name comes first, because the later errors use it to say which sink is meant.
std::expected<void, EventsConfigError> validate_events_config(const EventsConfig& config) {
  using K = EventsConfigError::Kind;
  if (is_blank(config.source)) return std::unexpected(EventsConfigError{K::EmptySource, {}, {}});
  if (config.sinks.empty()) return std::unexpected(EventsConfigError{K::NoSinks, {}, {}});
  for (std::size_t i = 0; i < config.sinks.size(); ++i) {
    const SinkConfig& sink = config.sinks[i];
    const std::string& name = sink.name();
    // A blank name takes the same error as a repeated one. Only earlier sinks are compared, so
    // with names a, b, a the third sink is reported.
    bool duplicate = is_blank(name);
    for (std::size_t j = 0; j < i && !duplicate; ++j) duplicate = config.sinks[j].name() == name;
    if (duplicate) return std::unexpected(EventsConfigError{K::DuplicateName, name, {}});
    if (const auto& types = sink.filter().types) {
      for (const auto& t : *types) {
        // Only exact names such as "job.failed" pass. Absent and empty lists pass too. Namespaces,
        // queues and tasks have no fixed set to be checked against.
        if (!parse_event_type(t)) return std::unexpected(EventsConfigError{K::UnknownEventType, name, t});
      }
    }
    const Delivery& d = sink.delivery();
    if (d.buffer == 0) return std::unexpected(EventsConfigError::invalid(name, "delivery.buffer must be at least 1"));
    if (d.max_attempts == 0) {
      return std::unexpected(EventsConfigError::invalid(name, "delivery.max_attempts must be at least 1"));
    }
    // Both ends are allowed: 1 and 1000 pass, 0 and 1001 fail.
    if (d.max_batch < 1 || d.max_batch > kMaxBatch) {
      return std::unexpected(
          EventsConfigError::invalid(name, fmt::format("delivery.max_batch must be between 1 and {}", kMaxBatch)));
    }
    // Runs last, so a sink that breaks both a shared rule and one of its kind reports the shared
    // one.
    auto failure = std::visit([](const auto& c) { return kind_rule_failure(c); }, sink.config);
    if (failure) return std::unexpected(EventsConfigError::invalid(name, std::move(*failure)));
  }
  return {};
}

std::expected<EventsConfig, EventsConfigError> parse_events_config(std::string_view text) {
  auto config = decode_events_config(text);
  // The JSON error is flattened to text here, so callers handle one error type for both stages.
  if (!config) return std::unexpected(EventsConfigError::parse(config.error().display()));
  if (auto ok = validate_events_config(*config); !ok) return std::unexpected(std::move(ok).error());
  // The result type differs from that of config, so without the move the whole configuration would
  // be copied.
  return std::move(*config);
}

std::expected<std::optional<std::string>, std::string> read_env_credential(std::string_view member,
                                                                           const std::optional<std::string>& variable) {
  // This is a success holding an empty optional, which callers can tell apart from the error of a
  // variable that is named but not usable.
  if (!variable) return std::optional<std::string>{};
  auto value = usable_env(*variable);
  // A value that is not valid UTF-8 gives this same text, because usable_env returns nullopt for
  // that too.
  if (!value) return std::unexpected(fmt::format("{} names '{}', which is unset or empty", member, *variable));
  return value;
}

// A SASL section needs both credentials, so unlike read_env_credential there is no "not
// configured" result. A member "username_env" naming KAFKA_USER fails as "sasl.username_env names
// 'KAFKA_USER', which is unset or empty".
std::expected<std::string, std::string> read_sasl_credential(std::string_view member, std::string_view variable) {
  auto value = usable_env(variable);
  if (!value) return std::unexpected(fmt::format("sasl.{} names '{}', which is unset or empty", member, variable));
  return std::move(*value);
}

}  // namespace tarvok::events
