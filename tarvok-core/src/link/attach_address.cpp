/*
 * Turns the text of an attach address into one of three address kinds, and such an address back
 * into display text. Parsing looks at the prefix first and checks just enough to choose a kind;
 * resolving and connecting happen elsewhere.
 */
#include "link/attach_address.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"
#include "util/unicode.hpp"

namespace tarvok {

namespace {

IoError address_invalid_input(std::string message) {
  return IoError{IoErrorKind::InvalidInput, std::move(message)};
}

}  // namespace

IoResult<AttachAddress> parse_attach_address(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(address_invalid_input("an attach address must not be empty"));
  // Tested before the colon rule, because a socket path is taken as it stands and needs no port.
  if (trimmed.starts_with("unix:")) {
    const std::string_view path = trimmed.substr(5);
    if (path.empty()) {
      return std::unexpected(
          address_invalid_input("a unix attach address needs a socket path, e.g. unix:/run/tarvok.sock"));
    }
    return attach_address::Unix{std::filesystem::path(std::string(path))};
  }
  const bool tls = trimmed.starts_with("tls://");
  std::string_view rest = tls || trimmed.starts_with("tcp://") ? trimmed.substr(6) : trimmed;
  std::string host_port = rest.starts_with(':') ? fmt::format("127.0.0.1:{}", rest.substr(1)) : std::string(rest);
  if (host_port.find(':') == std::string::npos) {
    return std::unexpected(address_invalid_input(
        fmt::format("'{}' has no port — an attach address looks like host:port or unix:/run/tarvok.sock", trimmed)));
  }
  if (tls) return attach_address::Tls{std::move(host_port)};
  return attach_address::Tcp{std::move(host_port)};
}

std::string fmt_attach_peer(const AttachAddress& address) {
  return std::visit(Overloaded{
                        [](const attach_address::Tcp& a) { return fmt::format("tcp://{}", a.host_port); },
                        [](const attach_address::Tls& a) { return fmt::format("tls://{}", a.host_port); },
                        [](const attach_address::Unix& a) { return fmt::format("unix:{}", a.path.string()); },
                    },
                    address);
}

}  // namespace tarvok
