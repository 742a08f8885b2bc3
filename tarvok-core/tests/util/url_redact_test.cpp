#include "util/url_redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvok {
namespace {

TEST(RedactUrlCredentials, Table) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"postgresql://user:secret@db.local:5432/app", "postgresql://db.local:5432/app"},
      {"redis://:secret@127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
      {"postgresql://user@db.local/app", "postgresql://db.local/app"},
      {"postgresql://u:p@ss@db.local/app?sslmode=require", "postgresql://db.local/app?sslmode=require"},
      {"postgresql://db.local/app?user=a@b", "postgresql://db.local/app?user=a@b"},
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
      {"not a url: a@b", "not a url: a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_credentials(c.url), c.want) << c.url;
}

TEST(ScrubUrl, RemovesTheUrlAndItsBareAuthority) {
  const std::string url = "postgresql://user:secret@db.local:5432/app";
  EXPECT_EQ(scrub_url("could not connect to " + url + ": refused", url),
            "could not connect to postgresql://db.local:5432/app: refused");
  EXPECT_EQ(scrub_url("bad host user:secret@db.local:5432", url), "bad host db.local:5432");
  EXPECT_EQ(scrub_url("no credentials here", "redis://127.0.0.1/0"), "no credentials here");
}

}  // namespace
}  // namespace tarvok
