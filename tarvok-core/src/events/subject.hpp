#pragma once
// Subject templates: literal text mixed with {namespace}, {queue}, {task} and {type}, checked once
// and rendered per event.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/event.hpp"

namespace tarvok::events {

enum class SubjectField : std::uint8_t { Namespace, Queue, Task, Type };

struct SubjectTemplate {
  // A literal is never empty; adjacent literal text is one segment.
  std::vector<std::variant<std::string, SubjectField>> segments;
};

// The template, or the text of its first fault.
std::expected<SubjectTemplate, std::string> parse_subject_template(std::string_view text);

// The subject of one event. Namespace, queue and task values have every character that would
// change the subject's tokens (".", "*", ">", spaces, white space, control characters) written as
// "_"; an empty value renders as "_". The type name keeps its dot.
std::string render_subject(const SubjectTemplate& tmpl, const JobEvent& event);

}  // namespace tarvok::events
