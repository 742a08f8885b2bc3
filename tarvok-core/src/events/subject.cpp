/*
 * Parses a subject template into literal and field segments, then renders those segments for an
 * event. Parsing does the checks that depend on the template alone: forbidden characters, brace
 * pairing, field names and the placement of dots. Rendering cannot fail, so it replaces
 * troublesome characters in event values instead of refusing them. The two halves together keep
 * the number of dot-separated tokens from depending on namespace, queue or task values.
 */
#include "events/subject.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace tarvok::events {

namespace {

constexpr std::string_view kShapeMessage = "subject must not be empty, start or end with '.', or contain '..'";

// A character between single quotes with control characters escaped: '*', ' ', '\t', '\u{85}'.
std::string quote_char(std::string_view raw, char32_t c) {
  switch (c) {
    case U'\t':
      return "'\\t'";
    case U'\n':
      return "'\\n'";
    case U'\r':
      return "'\\r'";
    case U'\0':
      return "'\\0'";
    default:
      break;
  }
  if (is_control_character(c) || c == 0x2028 || c == 0x2029) {
    return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  }
  return fmt::format("'{}'", raw);
}

// Dots pass here, because their placement can only be judged once the whole template is known.
std::expected<void, std::string> check_literal(std::string_view lit) {
  for (std::size_t pos = 0; pos < lit.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(lit, pos);
    if (c == U'*' || c == U'>' || is_unicode_whitespace(c) || is_control_character(c)) {
      // next_code_point has moved pos past the character, so start to pos spans all its bytes,
      // however many there are.
      return std::unexpected(fmt::format("subject must not contain {}", quote_char(lit.substr(start, pos - start), c)));
    }
  }
  return {};
}

bool is_subject_special(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'.' || c == U'*' || c == U'>' || is_unicode_whitespace(c);
}

// Works by code point, so a multi-byte space becomes one "_", not one per byte: "a.b c" gives
// "a_b_c". The "_" for an empty value keeps its token: "jobs.{queue}.done" gives "jobs._.done",
// not "jobs..done".
void append_sanitised(std::string& out, std::string_view value) {
  if (value.empty()) {
    out.push_back('_');
    return;
  }
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(value, pos);
    if (is_subject_special(c)) {
      out.push_back('_');
    } else {
      out.append(value.substr(start, pos - start));
    }
  }
}

}  // namespace

std::expected<SubjectTemplate, std::string> parse_subject_template(std::string_view text) {
  SubjectTemplate tmpl;
  std::string shape;  // the template with every placeholder as "x"
  auto take_literal = [&](std::string_view lit) -> std::expected<void, std::string> {
    // Adjacent placeholders, as in "{queue}{task}", have an empty stretch between them, which must
    // not become a segment.
    if (lit.empty()) return {};
    if (auto ok = check_literal(lit); !ok) return ok;
    tmpl.segments.emplace_back(std::string(lit));
    shape.append(lit);
    return {};
  };
  std::string_view rest = text;
  while (true) {
    const std::size_t brace = rest.find_first_of("{}");
    if (brace == std::string_view::npos) {
      if (auto ok = take_literal(rest); !ok) return std::unexpected(ok.error());
      break;
    }
    // The search stops at whichever brace comes first, so a '}' found here has no opening partner.
    if (rest[brace] == '}') return std::unexpected(std::string("subject has a '}' with no '{'"));
    if (auto ok = take_literal(rest.substr(0, brace)); !ok) return std::unexpected(ok.error());
    const std::size_t close = rest.find('}', brace + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("subject has an unclosed '{'"));
    // The name runs to the first '}', so a nested brace such as "{a{b}" yields the name "a{b" and
    // fails as an unknown field.
    const std::string_view name = rest.substr(brace + 1, close - brace - 1);
    SubjectField field{};
    if (name == "namespace") {
      field = SubjectField::Namespace;
    } else if (name == "queue") {
      field = SubjectField::Queue;
    } else if (name == "task") {
      field = SubjectField::Task;
    } else if (name == "type") {
      field = SubjectField::Type;
    } else {
      return std::unexpected(fmt::format(
          "subject names unknown field '{{{}}}'; use {{namespace}}, {{queue}}, {{task}} or {{type}}", name));
    }
    tmpl.segments.emplace_back(field);
    shape.push_back('x');
    rest = rest.substr(close + 1);
  }
  // The dot rules run on the shape because a placeholder always renders as at least one character:
  // "jobs.{queue}" becomes "jobs.x" and passes, while "{queue}." becomes "x." and is refused. An
  // empty template leaves an empty shape, tested first because front() and back() need a
  // character.
  if (shape.empty() || shape.front() == '.' || shape.back() == '.' || shape.find("..") != std::string::npos) {
    return std::unexpected(std::string(kShapeMessage));
  }
  return tmpl;
}

std::string render_subject(const SubjectTemplate& tmpl, const JobEvent& event) {
  std::string out;
  for (const auto& seg : tmpl.segments) {
    if (const auto* lit = std::get_if<std::string>(&seg)) {
      out.append(*lit);
      continue;
    }
    switch (std::get<SubjectField>(seg)) {
      case SubjectField::Namespace:
        append_sanitised(out, event.namespace_ ? std::string_view(*event.namespace_) : std::string_view("default"));
        break;
      case SubjectField::Queue:
        append_sanitised(out, event.queue);
        break;
      case SubjectField::Task:
        append_sanitised(out, event.task);
        break;
      case SubjectField::Type:
        // Appended without append_sanitised, so a dot in the type name still separates tokens.
        out.append(event_type_name(event.event_type));
        break;
    }
  }
  return out;
}

}  // namespace tarvok::events
