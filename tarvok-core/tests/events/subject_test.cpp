/*
 * Checks subject templates in two steps: parse_subject_template must refuse bad text with an exact
 * message, and render_subject must fill a parsed template from an event without letting a queue,
 * task or namespace add separators or wildcards.
 */
#include "events/subject.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvok::events {
namespace {

constexpr const char* kShape = "subject must not be empty, start or end with '.', or contain '..'";
constexpr const char* kUse = "; use {namespace}, {queue}, {task} or {type}";

TEST(SubjectTemplate, ParseErrors) {
  // A field name runs from its '{' to the next '}', so {a{queue} is one unknown field. Control
  // characters are shown escaped, other blanks as they are. Some literals are split because a hex
  // escape would take a following b as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", kShape},
      {"{queue}.", kShape},
      {".{queue}", kShape},
      {"a..b", kShape},
      {"{queue}..{task}", kShape},
      {"events.{queue", "subject has an unclosed '{'"},
      {"a}b{queue}", "subject has a '}' with no '{'"},
      {"{Queue}", std::string("subject names unknown field '{Queue}'") + kUse},
      {"{}", std::string("subject names unknown field '{}'") + kUse},
      {"{a{queue}", std::string("subject names unknown field '{a{queue}'") + kUse},
      {"a b", "subject must not contain ' '"},
      {"a.*", "subject must not contain '*'"},
      {"a.>", "subject must not contain '>'"},
      {"a\tb", "subject must not contain '\\t'"},
      {"a\xc2\x85"
       "b",
       "subject must not contain '\\u{85}'"},
      {"a\x01", "subject must not contain '\\u{1}'"},
      {"a\xc2\xa0"
       "b",
       "subject must not contain '\xc2\xa0'"},
      {"a\xe3\x80\x80", "subject must not contain '\xe3\x80\x80'"},
      // Literals are examined in order: the first bad one is reported, before the shape.
      {"a b.{queue}.c*", "subject must not contain ' '"},
      {"{nope} x", std::string("subject names unknown field '{nope}'") + kUse},
  };
  for (const auto& [text, message] : cases) {
    auto t = parse_subject_template(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), message) << text;
  }
}

JobEvent event(std::optional<std::string> ns, std::string queue, std::string task) {
  JobEvent e;
  e.event_type = JobEventType::Completed;
  e.namespace_ = std::move(ns);
  e.queue = std::move(queue);
  e.task = std::move(task);
  return e;
}

TEST(SubjectTemplate, Renderings) {
  struct Case {
    const char* tmpl;
    // Literal runs and fields both count: events.{namespace}.{queue}.{type} has three of each, so
    // six.
    std::size_t segments;
    JobEvent event;
    std::string subject;
  };
  // Dots, blanks, wildcards and control characters in a value become one underscore per character,
  // so the two bytes of a no-break space give a single one, while é stays. An empty value becomes
  // an underscore, since x. would end in a dot. The type keeps its own dot, as in job.completed.
  const Case cases[] = {
      {"events.{namespace}.{queue}.{type}", 6, event(std::nullopt, "emails", "t"),
       "events.default.emails.job.completed"},
      {"jobs", 1, event(std::nullopt, "q", "t"), "jobs"},
      {"{queue}", 1, event(std::nullopt, "q", "t"), "q"},
      {"{queue}{task}", 2, event(std::nullopt, "q", "t"), "qt"},
      {"x.{task}", 2, event(std::nullopt, "q", ""), "x._"},
      {"x.{queue}", 2, event(std::nullopt, "a.b c>d", "t"), "x.a_b_c_d"},
      {"{namespace}", 1, event("ac*me", "q", "t"), "ac_me"},
      {"{queue}", 1,
       event(std::nullopt,
             "a\tb\xc2\xa0"
             "c\x7f"
             "d\xe2\x80\xa8"
             "e\xc3\xa9",
             "t"),
       "a_b_c_d_e\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto t = parse_subject_template(c.tmpl);
    ASSERT_TRUE(t) << c.tmpl << ": " << t.error();
    EXPECT_EQ(t->segments.size(), c.segments) << c.tmpl;
    EXPECT_EQ(render_subject(*t, c.event), c.subject) << c.tmpl;
  }
}

}  // namespace
}  // namespace tarvok::events
