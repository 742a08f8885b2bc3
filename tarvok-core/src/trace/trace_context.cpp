/*
 * Validates trace headers and merges them into job metadata. trace_context_from trims both texts,
 * checks the traceparent strictly and the tracestate only for size, and yields the context that
 * inject_trace_context later writes. Injection parses the metadata just to decide whether it may
 * add the members; the result is built by editing the original text. The trimming helpers decode
 * UTF-8 by hand from both ends and also serve to recognise blank metadata.
 */
#include "trace/trace_context.hpp"

#include <cstdint>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace tarvok {

namespace {

// 2 version digits, 32 trace id digits, 16 parent id digits and 2 flag digits, plus three dashes:
// 2+1+32+1+16+1+2 = 55. The dashes therefore sit at 2, 35 and 52.
constexpr std::size_t kTraceparentLength = 55;
constexpr std::size_t kMaxTracestate = 512;

// Takes a decoded code point, not a byte: U+00A0 arrives as the two bytes C2 A0.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence of `len` bytes at `s`.
std::uint32_t code_point(std::string_view s, std::size_t len) {
  // The step through unsigned char matters where char is signed: byte C2 would otherwise widen to
  // FFFFFFC2.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      // Example: E2 80 83 gives 2 << 12, 0 << 6 and 3, which is U+2003.
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A continuation byte, or one from F8 up, starts no sequence; 0 makes both trimming loops stop.
  return 0;
}

// `s` without Unicode White_Space at either end. Texts reach us as valid UTF-8; a malformed byte
// simply stops the trimming.
std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[0]));
    if (len == 0 || len > s.size() || !is_white_space(code_point(s, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Walks back over at most three continuation bytes to the lead byte. For a trailing U+3000 (E3
    // 80 80) start moves back two places and len is 3.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = s.size() - start;
    // The lead byte must announce exactly the bytes found, otherwise the tail is malformed and
    // stays.
    if (sequence_length(static_cast<unsigned char>(s[start])) != len ||
        !is_white_space(code_point(s.substr(start), len)))
      break;
    s.remove_suffix(len);
  }
  return s;
}

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Positions [from, from + n) are lower-case hex, and not all zeros when `nonzero`.
bool hex_field(std::string_view s, std::size_t from, std::size_t n, bool nonzero) {
  bool any = false;
  // Does no bounds check, so the caller must have made sure that from + n lies within the text.
  for (std::size_t i = from; i < from + n; ++i) {
    if (!is_lower_hex(s[i])) return false;
    any = any || s[i] != '0';
  }
  return any || !nonzero;
}

}  // namespace

bool is_valid_traceparent(std::string_view text) {
  // Covers the whole text, including the tail of a later version, which gets no other check after
  // its dash.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  // Must come before the fixed positions below are read, as they index without a check.
  if (text.size() < kTraceparentLength) return false;
  if (text.size() > kTraceparentLength && text[kTraceparentLength] != '-') return false;
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return false;
  if (!hex_field(text, 0, 2, false) || text.substr(0, 2) == "ff") return false;
  if (text.substr(0, 2) == "00" && text.size() != kTraceparentLength) return false;
  return hex_field(text, 3, 32, true) && hex_field(text, 36, 16, true) && hex_field(text, 53, 2, false);
}

std::optional<TraceContext> trace_context_from(std::optional<std::string_view> traceparent,
                                               std::optional<std::string_view> tracestate) {
  if (!traceparent) return std::nullopt;
  const std::string_view parent = trim_white_space(*traceparent);
  if (!is_valid_traceparent(parent)) return std::nullopt;
  TraceContext context{std::string(parent), std::nullopt};
  if (tracestate) {
    const std::string_view state = trim_white_space(*tracestate);
    // The size is taken in bytes after trimming, so 512 bytes between two spaces are still kept.
    if (!state.empty() && state.size() <= kMaxTracestate) context.tracestate = std::string(state);
  }
  return context;
}

std::string json_quote(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string trace_context_json_fields(const TraceContext& context) {
  std::string out = "\"traceparent\":";
  json::append_quoted(out, context.traceparent);
  if (context.tracestate) {
    out += ",\"tracestate\":";
    // A tracestate is not checked for its characters, so a quote or backslash in it has to be
    // escaped here to keep the JSON well formed.
    json::append_quoted(out, *context.tracestate);
  }
  return out;
}

std::string inject_trace_context(const TraceContext& context, std::optional<std::string_view> metadata) {
  if (!metadata || trim_white_space(*metadata).empty()) {
    std::string out = "{";
    out += trace_context_json_fields(context);
    out.push_back('}');
    return out;
  }
  auto parsed = json::parse_value(*metadata);
  if (!parsed) return std::string(*metadata);
  const auto* object = parsed->as_object();
  // One of the two names is enough to leave the metadata alone, so a traceparent is never paired
  // with a tracestate from another source.
  if (object == nullptr || object->find("traceparent") != nullptr || object->find("tracestate") != nullptr) {
    return std::string(*metadata);
  }
  // Well-formed JSON whose value is an object: the first non-blank byte is its "{".
  const std::size_t brace = metadata->find('{');
  std::string out(metadata->substr(0, brace + 1));
  out += trace_context_json_fields(context);
  // {"a":1} needs the comma before its first member; for {} it would leave a trailing comma and
  // invalid JSON.
  if (!object->empty()) out.push_back(',');
  out.append(metadata->substr(brace + 1));
  return out;
}

}  // namespace tarvok
