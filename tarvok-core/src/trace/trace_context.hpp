#pragma once
// W3C trace context carried into job metadata by workflow submission. Nothing here fails: an
// unusable traceparent means no context, an unusable tracestate is dropped.
#include <optional>
#include <string>
#include <string_view>

namespace tarvok {

struct TraceContext {
  std::string traceparent;                // valid, without surrounding white space
  std::optional<std::string> tracestate;  // trimmed, 1 to 512 bytes, otherwise not checked

  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// Trims both texts of Unicode white space; nullopt when traceparent is absent or invalid. A
// tracestate that is then empty or longer than 512 bytes is dropped, never truncated.
std::optional<TraceContext> trace_context_from(std::optional<std::string_view> traceparent,
                                               std::optional<std::string_view> tracestate);

// Version, trace id, parent id and flags as lower-case hex; version "ff" refused; version "00"
// exactly 55 bytes; later versions may continue after a "-" at position 55.
bool is_valid_traceparent(std::string_view text);

// The members "traceparent":"..." and, when present, ,"tracestate":"..." without braces.
std::string trace_context_json_fields(const TraceContext& context);

// `text` as a JSON string literal, escaped as the JSON writer does.
std::string json_quote(std::string_view text);

// The metadata to store with the context merged in. Absent or blank metadata becomes an object of
// just the context. Metadata that is not a JSON object, or whose object already has a top-level
// "traceparent" or "tracestate", is returned unchanged (the caller's context wins). Otherwise the
// members are spliced in right after the opening brace and every other byte is kept as it was.
std::string inject_trace_context(const TraceContext& context, std::optional<std::string_view> metadata);

}  // namespace tarvok
