#pragma once
// Where an executor reaches its scheduler: an attach address parsed from text, its display form,
// and the TLS files an executor may name for it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "link/byte_stream.hpp"

namespace tarvok {

namespace attach_address {
// Host and port as one text ("host:port", "[::1]:7070"); not validated beyond holding a colon.
struct Tcp {
  std::string host_port;
  friend bool operator==(const Tcp&, const Tcp&) = default;
};
struct Tls {
  std::string host_port;
  friend bool operator==(const Tls&, const Tls&) = default;
};
struct Unix {
  std::filesystem::path path;
  friend bool operator==(const Unix&, const Unix&) = default;
};
}  // namespace attach_address

using AttachAddress = std::variant<attach_address::Tcp, attach_address::Tls, attach_address::Unix>;

// The PEM files of a TLS attach: trusted authorities (replacing the built-in roots), and the client
// certificate chain with its key.
struct AttachTlsOptions {
  std::optional<std::filesystem::path> tls_ca;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;

  bool is_set() const { return tls_ca || tls_cert || tls_key; }
};

// "unix:PATH", "tcp://HOST:PORT", "tls://HOST:PORT" or "HOST:PORT", trimmed of white space; a
// leading colon stands for 127.0.0.1 (":7070"). Only the lower-case schemes are recognised: any
// other text is a TCP host-and-port. Fails (InvalidInput) on an empty text, "unix:" without a path
// and a host-and-port without a colon.
IoResult<AttachAddress> parse_attach_address(std::string_view text);

// "tcp://{}", "tls://{}" or "unix:{}".
std::string fmt_attach_peer(const AttachAddress& address);

}  // namespace tarvok
