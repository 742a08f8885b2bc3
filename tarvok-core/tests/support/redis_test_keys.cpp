/*
 * A test's keys share a random prefix on the test server, and the destructor finds them again by
 * scanning for that prefix. Only keys built with key() or prefix() are therefore cleaned up.
 */
#include "support/redis_test_keys.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "redis_client/glob.hpp"
#include "util/random.hpp"

namespace tarvok::testing {

std::string redis_test_url() {
  const char* url = std::getenv("TARVOK_TEST_REDIS_URL");
  return url != nullptr && *url != '\0' ? url : "redis://127.0.0.1:6379";
}

std::string redis_unreachable_message(const CoreError& error) {
  return "Redis is not reachable at the test URL (start it with scripts/services.sh): " + error.display();
}

Result<RedisTestKeys> RedisTestKeys::open(RedisPoolOptions options) {
  auto pool = TRY(open_redis_pool(redis_test_url(), std::move(options)));
  return RedisTestKeys(std::move(pool), fmt::format("tarvok-test:{:016x}:", os_random_u64()));
}

RedisConnection RedisTestKeys::connection() const {
  auto conn = checkout_redis_connection(pool_);
  if (!conn) {
    ADD_FAILURE() << conn.error().display();
    // There is no connection to return, and a recorded failure alone would not stop the caller.
    std::abort();
  }
  return std::move(*conn);
}

RedisTestKeys::~RedisTestKeys() {
  // Moving leaves the source's pool null, so only the final owner deletes the keys.
  if (!pool_) return;
  auto conn = checkout_redis_connection(pool_);
  if (!conn) {
    ADD_FAILURE() << "could not delete the keys under " << prefix_ << ": " << conn.error().display();
    return;
  }
  // SCAN starts at cursor 0 and is finished when the server returns 0 again. A page may be empty
  // before that, so the cursor alone ends the loop.
  std::string cursor = "0";
  do {
    auto page =
        conn->run_command(RedisCommand{"SCAN", cursor, "MATCH", redis_glob_escape(prefix_) + "*", "COUNT", "500"});
    if (!page || page->elements.size() != 2) {
      ADD_FAILURE() << "SCAN failed under " << prefix_;
      return;
    }
    cursor = page->elements[0].text;
    // Redis rejects DEL without keys, so an empty page is skipped.
    if (!page->elements[1].elements.empty()) {
      RedisCommand del{"DEL"};
      for (const auto& key : page->elements[1].elements) del.arg(key.text);
      if (!conn->run_command(del)) ADD_FAILURE() << "DEL failed under " << prefix_;
    }
  } while (cursor != "0");
}

}  // namespace tarvok::testing
