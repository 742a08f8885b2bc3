/*
 * Lets tests see what the job operations leave on the server, both the wakes they publish and the
 * keys they write. The wakes arrive on a subscribed client of their own, while the key readers
 * borrow the caller's connection. A failed read gives an empty or partial result and no error, so
 * a test that expects emptiness cannot tell the two apart.
 */
#include "redis_store/job_support.hpp"

#include "storage/redis/keys.hpp"

#include <algorithm>

namespace tarvok::testing {

NotifyWatch::NotifyWatch(const std::string& prefix) {
  auto info = parse_redis_url(redis_test_url());
  if (!info) return;
  auto client = RedisClient::open(*info, RedisTimeouts{});
  if (!client) return;
  // The prefix is escaped so that glob characters in it match literally and the watch stays within
  // its own keyspace.
  RedisCommand subscribe{"PSUBSCRIBE", redis_glob_escape(prefix) + "notify:*"};
  if (!client->send(std::span<const RedisCommand>(&subscribe, 1))) return;
  // Waits for the server's confirmation, so a wake published after construction cannot be missed.
  // On every early return client_ stays empty and ok() is false.
  auto confirmed = client->next_reply_within(std::chrono::seconds(5));
  if (!confirmed || !*confirmed) return;
  client_.emplace(std::move(*client));
}

std::vector<std::pair<std::string, std::string>> NotifyWatch::messages(std::chrono::milliseconds quiet) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!client_) return out;
  for (;;) {
    // The quiet time starts anew with each reply. A timeout and a broken connection both end the
    // collection with what has arrived.
    auto next = client_->next_reply_within(quiet);
    if (!next || !*next) return out;
    const RedisReply& reply = **next;
    // ["pmessage", pattern, channel, payload]
    if (reply.kind == RedisReplyKind::Array && reply.elements.size() == 4 && reply.elements[0].text == "pmessage") {
      out.emplace_back(reply.elements[2].text, reply.elements[3].text);
    }
  }
}

std::vector<std::string> members(RedisConnection& conn, const std::string& key) {
  auto type = conn.run_command(RedisCommand{"TYPE", key});
  std::vector<std::string> out;
  if (!type) return out;
  // A missing key has the type "none" and goes to SMEMBERS, which returns no elements.
  auto reply = type->text == "zset" ? conn.run_command(RedisCommand{"ZRANGE", key, "0", "-1"})
                                    : conn.run_command(RedisCommand{"SMEMBERS", key});
  if (!reply) return out;
  for (const auto& element : reply->elements) out.push_back(element.text);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> get(RedisConnection& conn, const std::string& key) {
  auto reply = conn.run_command(RedisCommand{"GET", key});
  if (!reply || reply->is_nil()) return std::nullopt;
  return reply->text;
}

std::optional<double> score(RedisConnection& conn, const std::string& key, const std::string& member) {
  auto reply = conn.run_command(RedisCommand{"ZSCORE", key, member});
  if (!reply || reply->is_nil()) return std::nullopt;
  return std::stod(reply->text);
}

std::vector<std::string> keys_under(RedisConnection& conn, const std::string& prefix) {
  std::vector<std::string> out;
  std::string cursor = "0";
  do {
    auto page =
        conn.run_command(RedisCommand{"SCAN", cursor, "MATCH", redis_glob_escape(prefix) + "*", "COUNT", "1000"});
    if (!page || page->elements.size() != 2) return out;
    // A page may be empty while the scan is unfinished, so only the cursor "0" ends the loop.
    cursor = page->elements[0].text;
    for (const auto& key : page->elements[1].elements) out.push_back(key.text);
  } while (cursor != "0");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvok::testing
