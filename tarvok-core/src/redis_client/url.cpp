/*
 * Turns a Redis URL into connection settings by slicing it into scheme, query, authority and path.
 * parse_redis_url drives the helpers, which fill one RedisConnectionInfo and stop at the first bad
 * component. Percent decoding comes only after a component has been cut out, so an encoded
 * delimiter stays data. Error details name the component but not its content, which keeps
 * passwords out of messages. The last two functions read the finished settings, one to print the
 * address and one to tell whether traffic leaves the machine.
 */
#include "redis_client/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace tarvok {

namespace {

// The detail stays empty when the scheme is absent or unknown; later failures name the component.
std::unexpected<RedisClientError> did_not_parse(std::string detail = {}) {
  return std::unexpected(
      RedisClientError{RedisErrorKind::InvalidUrl, std::string(kRedisUrlDidNotParse), std::move(detail)});
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt for a cut-off or non-hexadecimal escape. A plus sign stays a plus sign, not a
// blank.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the percent sign: "a%4" fails since 1 + 2 reaches its size 3, while
    // "a%41" passes and yields 4 * 16 + 1 = 65, an A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars would accept a minus sign for signed types, so anything but digits is refused
  // first; a number too large for Int then fails through ec.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of query parameter `name`, percent-decoded; nullopt when absent.
std::expected<std::optional<std::string>, RedisClientError> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The query moves on before the name is compared, so the continue below cannot loop on the
    // same pair. The first pair with the name wins.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    // A name without an equals sign counts as present with an empty value: read_database then
    // keeps the default, but read_bound refuses it.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return did_not_parse(fmt::format("the query parameter {} is badly percent-encoded", name));
    return value;
  }
  return std::optional<std::string>();
}

// Splits "user:password@" off the authority into `info`; returns the rest (host and port).
std::expected<std::string_view, RedisClientError> take_user_info(std::string_view authority,
                                                                 RedisConnectionInfo& info) {
  // The last @ ends the login, so an unencoded @ in a password survives: "u:p@ss@host" gives
  // password "p@ss" and host "host".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return authority;
  const std::string_view user_info = authority.substr(0, at);
  // The first colon splits, so the password may hold further colons.
  const std::size_t colon = user_info.find(':');
  auto user = percent_decode(user_info.substr(0, colon));
  if (!user) return did_not_parse("the user name is badly percent-encoded");
  // An empty user name is left unset, as in ":secret@host". A colon with nothing after it still
  // sets an empty password.
  if (!user->empty()) info.username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percent_decode(user_info.substr(colon + 1));
    if (!password) return did_not_parse("the password is badly percent-encoded");
    info.password = std::move(*password);
  }
  return authority.substr(at + 1);
}

std::expected<void, RedisClientError> read_host_port(std::string_view host_port, RedisConnectionInfo& info) {
  std::string_view port_text;
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return did_not_parse("the IPv6 address has no closing bracket");
    // The text between the brackets is taken as it is; whether it is an address is not checked
    // here.
    info.host = std::string(host_port.substr(1, close - 1));
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return did_not_parse("unexpected text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return did_not_parse("the port is empty");
    }
  } else {
    // Without brackets the last colon starts the port, so an IPv6 address needs brackets to keep
    // its own colons in the host.
    const std::size_t colon = host_port.rfind(':');
    info.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = host_port.substr(colon + 1);
      if (port_text.empty()) return did_not_parse("the port is empty");
    }
  }
  if (info.host.empty()) return did_not_parse("the URL names no host");
  // With no port in the URL, info.port keeps its default.
  if (!port_text.empty()) {
    // Parsed wider than the field, so 65536 is read whole and refused by the range test, and the
    // cast below loses nothing.
    auto port = parse_decimal<std::uint32_t>(port_text);
    if (!port || *port == 0 || *port > 65535) return did_not_parse("the port is not a number from 1 to 65535");
    info.port = static_cast<std::uint16_t>(*port);
  }
  return {};
}

std::expected<void, RedisClientError> read_database(std::string_view text, RedisConnectionInfo& info) {
  if (text.empty()) return {};
  auto database = parse_decimal<std::int64_t>(text);
  if (!database) return did_not_parse("the database is not a non-negative decimal number");
  info.database = *database;
  return {};
}

// The bound named `name` in the query: whole milliseconds from 1 to a day; nullopt when absent.
std::expected<std::optional<std::chrono::milliseconds>, RedisClientError> read_bound(std::string_view query,
                                                                                     std::string_view name) {
  auto text = query_value(query, name);
  // A badly encoded value is an error, while an absent parameter is a success holding nullopt.
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::optional<std::chrono::milliseconds>();
  auto ms = parse_decimal<std::int64_t>(**text);
  if (!ms || *ms < 1 || *ms > 86'400'000) {
    return did_not_parse(fmt::format("{} is not a whole number of milliseconds from 1 to 86400000", name));
  }
  return std::optional(std::chrono::milliseconds(*ms));
}

}  // namespace

std::expected<RedisConnectionInfo, RedisClientError> parse_redis_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return did_not_parse();
  const std::string scheme = ascii_lower(url.substr(0, scheme_end));
  RedisConnectionInfo info;
  if (scheme == "rediss" || scheme == "valkeys") {
    return std::unexpected(RedisClientError{RedisErrorKind::Unsupported, std::string(kRedisTlsNotEnabled), {}});
  }
  if (scheme == "redis" || scheme == "valkey") {
    info.transport = RedisTransport::Tcp;
  } else if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") {
    info.transport = RedisTransport::Unix;
  } else {
    return did_not_parse();
  }

  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t question = rest.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  rest = rest.substr(0, question);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // The leading slash stays, since a socket path needs it; the TCP branch strips it.
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (char c : rest) {
    // The cast keeps bytes from 0x80 up from comparing as negative. Only raw characters of the
    // authority and path are checked; an encoded blank such as %20 passes.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return did_not_parse("the URL holds a blank or a control character");
  }

  auto host_port = take_user_info(authority, info);
  if (!host_port) return std::unexpected(std::move(host_port).error());
  switch (info.transport) {
    case RedisTransport::Tcp: {
      if (auto read = read_host_port(*host_port, info); !read) return std::unexpected(std::move(read).error());
      // substr(1) on an empty path would throw, hence the test.
      if (auto read = read_database(path.empty() ? path : path.substr(1), info); !read) {
        return std::unexpected(std::move(read).error());
      }
      break;
    }
    case RedisTransport::Unix: {
      if (!host_port->empty() && *host_port != "localhost") return did_not_parse("a socket URL names no host");
      auto socket_path = percent_decode(path);
      if (!socket_path) return did_not_parse("the socket path is badly percent-encoded");
      if (socket_path->empty()) return did_not_parse("the URL names no socket path");
      info.socket_path = std::move(*socket_path);
      // The path is taken up by the socket, so the database comes from the query.
      auto database = query_value(query, "db");
      if (!database) return std::unexpected(std::move(database).error());
      if (*database) {
        if (auto read = read_database(**database, info); !read) return std::unexpected(std::move(read).error());
      }
      break;
    }
  }
  // Read for both transports. An absent bound stays nullopt, which lets open_redis_pool keep its
  // caller's value.
  auto connect_timeout = read_bound(query, "connect_timeout_ms");
  if (!connect_timeout) return std::unexpected(std::move(connect_timeout).error());
  info.connect_timeout = *connect_timeout;
  auto command_timeout = read_bound(query, "command_timeout_ms");
  if (!command_timeout) return std::unexpected(std::move(command_timeout).error());
  info.command_timeout = *command_timeout;
  return info;
}

std::string redis_address_text(const RedisConnectionInfo& info) {
  switch (info.transport) {
    case RedisTransport::Tcp:
      // A colon in the host means IPv6, and the brackets set the address apart from the port.
      if (info.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", info.host, info.port);
      return fmt::format("{}:{}", info.host, info.port);
    case RedisTransport::Unix:
      return fmt::format("unix:{}", info.socket_path);
  }
  return {};
}

bool redis_stays_on_this_host(const RedisConnectionInfo& info) {
  switch (info.transport) {
    case RedisTransport::Unix:
      return true;
    case RedisTransport::Tcp:
      break;
  }
  if (ascii_lower(info.host) == "localhost") return true;
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, info.host.c_str(), address.data()) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, info.host.c_str(), address.data()) == 1) {
    static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Comparing bytes accepts every spelling of ::1, such as 0:0:0:0:0:0:0:1.
    return address == kLoopback6;
  }
  // Other host names are not resolved, so they count as leaving the machine.
  return false;
}

}  // namespace tarvok
