/*
 * Walks the keys under a prefix page by page, passing each to a callback. redis_scan_step checks
 * and unpacks one reply, and redis_scan_keys repeats it with the returned cursor until that is
 * "0".
 */
#include "storage/redis/scan.hpp"

#include "storage/redis/keys.hpp"

namespace tarvok {

Result<ScanStep> redis_scan_step(RedisConnection& conn, const std::string& pattern, const std::string& cursor,
                                 std::int64_t count) {
  auto page = TRY(conn.run_command(RedisCommand{"SCAN", cursor, "MATCH", pattern, "COUNT"}.arg(count)));
  if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr ||
      page.elements[1].kind != RedisReplyKind::Array) {
    return std::unexpected(core_error::Redis{"SCAN did not answer a cursor and a page"});
  }
  ScanStep step{std::move(page.elements[0].text), {}};
  for (RedisReply& key : page.elements[1].elements) {
    if (key.as_text() != nullptr) step.keys.push_back(std::move(key.text));
  }
  return step;
}

Result<void> redis_scan_keys(RedisConnection& conn, std::string_view key_prefix,
                             const std::function<Result<void>(const std::string& key)>& visit) {
  // Without the escape, a "*" or "?" in the prefix would match foreign keys.
  const std::string pattern = redis_glob_escape(key_prefix) + "*";
  std::string cursor = "0";
  do {
    // A page may be empty before the walk is through, so only the cursor ends the loop.
    ScanStep step = TRY(redis_scan_step(conn, pattern, cursor, 100));
    cursor = std::move(step.cursor);
    for (const std::string& key : step.keys) {
      if (!key.starts_with(key_prefix)) continue;
      TRY(visit(key));
    }
  } while (cursor != "0");
  return {};
}

}  // namespace tarvok
