/*
 * Puts a series of unusable values and then a good URL into one environment variable, and checks
 * what resolve_redis_sink_url makes of each. The bad URLs carry a password, and comparing the
 * whole error text shows that it is not repeated there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "events/sink/redis_sink_url.hpp"

namespace tarvok {
namespace {

TEST(RedisSinkUrl, ReadsTheNamedVariableAndNeverShowsItsValue) {
  events::RedisSinkConfig sink;
  sink.name = "stream";
  sink.url_env = "TARVOK_TEST_SINK_REDIS_URL";
  sink.stream = "events";
  sink.max_len = 7;
  struct Case {
    const char* value;  // nullptr: unset
    std::string error;
  };
  // Blank text and a lone 0xff byte, which is not valid UTF-8, get the same error as an unset
  // variable. Text that can be read gets the URL error instead.
  const Case cases[] = {
      {nullptr, "url_env names 'TARVOK_TEST_SINK_REDIS_URL', which is unset or empty"},
      {"", "url_env names 'TARVOK_TEST_SINK_REDIS_URL', which is unset or empty"},
      {"   ", "url_env names 'TARVOK_TEST_SINK_REDIS_URL', which is unset or empty"},
      {"\xff", "url_env names 'TARVOK_TEST_SINK_REDIS_URL', which is unset or empty"},
      {"rediss://:secret@h", "url is not a usable redis:// URL (Unsupported)"},
      {"http://:secret@h", "url is not a usable redis:// URL (InvalidUrl)"},
      {"redis://:secret@h:99999", "url is not a usable redis:// URL (InvalidUrl)"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv(sink.url_env.c_str());
    } else {
      setenv(sink.url_env.c_str(), c.value, 1);
    }
    auto settings = resolve_redis_sink_url(sink, "src");
    ASSERT_FALSE(settings) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(settings.error(), c.error);
  }
  setenv(sink.url_env.c_str(), "redis://:secret@h:7000/2", 1);
  auto settings = resolve_redis_sink_url(sink, "src");
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // variable set for later tests in this process.
  unsetenv(sink.url_env.c_str());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->connection.host, "h");
  EXPECT_EQ(settings->connection.port, 7000);
  EXPECT_EQ(settings->connection.database, 2);
  EXPECT_EQ(settings->stream, "events");
  EXPECT_EQ(settings->source, "src");
  EXPECT_EQ(settings->max_len, 7u);
}

}  // namespace
}  // namespace tarvok
