#pragma once
// The TLS client set-up shared by the outbound sinks: which roots they trust and which protocol
// versions they speak. No environment variable (SSL_CERT_FILE, SSL_CERT_DIR) and no default verify
// path is ever consulted.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace tarvok {

struct TlsClientConfig {
  // TLS 1.2 and 1.3 only, peer verification on, no client certificate; trusts exactly `roots_pem`.
  std::shared_ptr<ssl_ctx_st> context;
  // The trusted certificates as PEM, certificate sections only, for clients that take roots as text.
  std::string roots_pem;
  std::size_t root_count = 0;
};

// With a path, the file's PEM certificates are the only roots (other PEM sections are skipped):
// "ca_file '{}': {}" when it cannot be read or a certificate cannot be used, "ca_file '{}' holds no
// certificates" when it has none. Without one, the built-in roots. "TLS could not be configured: {}"
// when the context cannot be built.
std::expected<TlsClientConfig, std::string> tls_client_config(const std::optional<std::string>& ca_file);

}  // namespace tarvok
