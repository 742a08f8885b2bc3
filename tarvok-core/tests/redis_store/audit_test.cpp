#include "storage/redis/audit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redis_store/backend_fixture.hpp"
#include "support/log_capture.hpp"

namespace tarvok {
namespace {

AuditRecord audit_record(std::string id, std::int64_t at, std::string token = "alice",
                         std::optional<std::string> kind = std::nullopt,
                         std::optional<std::string> target = std::nullopt, std::string access = "write",
                         std::string ns = "n") {
  AuditRecord r;
  r.id = std::move(id);
  r.namespace_ = std::move(ns);
  r.at_ms = at;
  r.principal_kind = token.empty() ? "anonymous" : "user";
  r.token_id = token;
  r.principal = token.empty() ? "anonymous" : token;
  r.operation = "dashboard POST /api/x";
  r.target_kind = std::move(kind);
  r.target = std::move(target);
  r.outcome = "OK";
  r.access = std::move(access);
  return r;
}

template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().display();
  return std::move(*r);
}

void ok(Result<void> r) {
  EXPECT_TRUE(r) << r.error().display();
}

// (member, score) of a sorted set, by score.
std::vector<std::pair<std::string, std::string>> zset(RedisConnection& conn, const std::string& key) {
  auto reply = conn.run_command(RedisCommand{"ZRANGE", key, "0", "-1", "WITHSCORES"});
  EXPECT_TRUE(reply) << reply.error().display();
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; reply && i + 1 < reply->elements.size(); i += 2) {
    out.emplace_back(reply->elements[i].text, reply->elements[i + 1].text);
  }
  return out;
}

RedisReply get(RedisConnection& conn, const std::string& key) {
  auto reply = conn.run_command(RedisCommand{"GET", key});
  EXPECT_TRUE(reply) << reply.error().display();
  return reply ? *reply : RedisReply::nil();
}

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(RedisAudit, KeysAndScoresOfEachKindOfRecord) {
  TARVOK_REDIS_BACKEND(backend);
  const std::string& p = backend.key_prefix;
  ok(redis_append_audit_records(backend, {
                                             audit_record("r1", 10, "alice", "job", "j1"),
                                             audit_record("r2", 20, "alice", "job"),  // kind without target
                                             audit_record("r3", 30, "", std::nullopt, std::nullopt, "read"),
                                         }));
  RedisConnection conn = ok(checkout_redis_connection(backend));
  EXPECT_EQ(zset(conn, p + "audit:all:1:n"), (Members{{"r1", "10"}, {"r2", "20"}, {"r3", "30"}}));
  EXPECT_EQ(zset(conn, p + "audit:token:1:n:5:alice"), (Members{{"r1", "10"}, {"r2", "20"}}));
  EXPECT_EQ(zset(conn, p + "audit:token:1:n:0:"), (Members{{"r3", "30"}}));
  EXPECT_EQ(zset(conn, p + "audit:target:1:n:3:job:2:j1"), (Members{{"r1", "10"}}));
  EXPECT_EQ(zset(conn, p + "audit:read:1:n"), (Members{{"r3", "30"}}));
  auto doc = get(conn, p + "audit:rec:r1");
  EXPECT_EQ(doc.text, encode_audit_record_json(audit_record("r1", 10, "alice", "job", "j1")));

  // A repeated id changes nothing: not the document, not its scores.
  ok(redis_append_audit_records(backend, {audit_record("r1", 99, "bob")}));
  EXPECT_EQ(zset(conn, p + "audit:all:1:n").front(), (std::pair<std::string, std::string>{"r1", "10"}));
  EXPECT_TRUE(zset(conn, p + "audit:token:1:n:3:bob").empty());
  EXPECT_EQ(get(conn, p + "audit:rec:r1").text, doc.text);
}

TEST(RedisAudit, PartsThatWouldCollideAsPlainTextGetTheirOwnKeys) {
  TARVOK_REDIS_BACKEND(backend);
  const auto a = redis_audit_index_keys(backend.key_prefix, audit_record("x", 1, "a:b", "k", "t:u", "write", "n"));
  const auto b = redis_audit_index_keys(backend.key_prefix, audit_record("y", 1, "b", "k:t", "u", "write", "n:a"));
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i], b[i]);
}

TEST(RedisAudit, PurgeIsExclusiveAndCleansEveryIndex) {
  TARVOK_REDIS_BACKEND(backend);
  const std::string& p = backend.key_prefix;
  ok(redis_append_audit_records(backend,
                                {
                                    audit_record("old", 99, "alice", "job", "j1"),
                                    audit_record("edge", 100, "alice", "job", "j1"),
                                    audit_record("anon-read", 50, "", std::nullopt, std::nullopt, "read"),
                                    audit_record("recent-read", 500, "", std::nullopt, std::nullopt, "read"),
                                    audit_record("other-ns", 1, "alice", std::nullopt, std::nullopt, "write", "m"),
                                }));
  // Cutoff 100 for all records, 1000 for read ones: old and anon-read go in the first index pass,
  // recent-read in the read pass; edge (at 100) stays; the other namespace is untouched.
  EXPECT_EQ(ok(redis_purge_audit_log(backend, "n", AuditCutoffs{100, 1000})), 3u);
  RedisConnection conn = ok(checkout_redis_connection(backend));
  EXPECT_EQ(zset(conn, p + "audit:all:1:n"), (Members{{"edge", "100"}}));
  EXPECT_EQ(zset(conn, p + "audit:token:1:n:5:alice"), (Members{{"edge", "100"}}));
  EXPECT_TRUE(zset(conn, p + "audit:token:1:n:0:").empty());
  EXPECT_EQ(zset(conn, p + "audit:target:1:n:3:job:2:j1"), (Members{{"edge", "100"}}));
  EXPECT_TRUE(zset(conn, p + "audit:read:1:n").empty());
  EXPECT_TRUE(get(conn, p + "audit:rec:old").is_nil());
  EXPECT_EQ(zset(conn, p + "audit:all:1:m").size(), 1u);
}

TEST(RedisAudit, ManyOldRecordsGoInPassesOf500) {
  TARVOK_REDIS_BACKEND(backend);
  std::vector<AuditRecord> records;
  for (int i = 0; i < 1200; ++i) records.push_back(audit_record("r" + std::to_string(i), 1 + i % 7));
  ok(redis_append_audit_records(backend, records));
  RedisConnection conn = ok(checkout_redis_connection(backend));
  const std::string all = redis_audit_index_key(backend.key_prefix, "all", "n");
  EXPECT_EQ(ok(redis_purge_audit_index(backend, conn, "n", all, 1000)), 1200u);
  EXPECT_TRUE(zset(conn, all).empty());
  EXPECT_TRUE(zset(conn, backend.key_prefix + "audit:token:1:n:5:alice").empty());
}

TEST(RedisAudit, AnUnreadableDocumentIsWarnedAboutAndItsIdStillGoes) {
  TARVOK_REDIS_BACKEND(backend);
  ASSERT_NE(tarvok::testing::captured_log(), nullptr);
  const std::string& p = backend.key_prefix;
  ok(redis_append_audit_records(backend, {audit_record("bad-doc", 5)}));
  RedisConnection conn = ok(checkout_redis_connection(backend));
  auto overwritten = conn.run_command(RedisCommand{"SET", p + "audit:rec:bad-doc", "{not json"});
  ASSERT_TRUE(overwritten) << overwritten.error().display();
  EXPECT_EQ(ok(redis_purge_audit_log(backend, "n", AuditCutoffs{10, 10})), 1u);
  EXPECT_TRUE(zset(conn, p + "audit:all:1:n").empty());
  EXPECT_EQ(zset(conn, p + "audit:token:1:n:5:alice").size(), 1u) << "its token entry stays";
  bool warned = false;
  for (const auto& [level, line] :
       tarvok::testing::captured_log()->of_target("tarvok_core::storage::redis_backend::audit")) {
    if (line.starts_with("audit purge: unreadable record bad-doc: ")) warned = level == LogLevel::Warn;
  }
  EXPECT_TRUE(warned);
}

TEST(RedisAudit, AnEmptyAppendTouchesNothing) {
  TARVOK_REDIS_BACKEND(backend);
  ok(redis_append_audit_records(backend, {}));
  EXPECT_EQ(ok(redis_purge_audit_log(backend, "n", AuditCutoffs{1000, 1000})), 0u);
}

}  // namespace
}  // namespace tarvok
