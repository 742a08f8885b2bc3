#include "storage/redis/scan.hpp"

#include "storage/redis/keys.hpp"

namespace tarvok {

Result<void> redis_scan_keys(RedisConnection& conn, std::string_view key_prefix,
                             const std::function<Result<void>(const std::string& key)>& visit) {
  const std::string pattern = redis_glob_escape(key_prefix) + "*";
  std::string cursor = "0";
  do {
    auto page = TRY(conn.run_command(RedisCommand{"SCAN", cursor, "MATCH", pattern, "COUNT", "100"}));
    if (page.kind != RedisReplyKind::Array || page.elements.size() != 2 || page.elements[0].as_text() == nullptr ||
        page.elements[1].kind != RedisReplyKind::Array) {
      return std::unexpected(core_error::Redis{"SCAN did not answer a cursor and a page"});
    }
    cursor = page.elements[0].text;
    for (const RedisReply& key : page.elements[1].elements) {
      if (key.as_text() == nullptr || !key.text.starts_with(key_prefix)) continue;
      TRY(visit(key.text));
    }
  } while (cursor != "0");
  return {};
}

}  // namespace tarvok
