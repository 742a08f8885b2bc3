/*
 * Checks which root certificates a TLS client configuration trusts, and how loading them fails.
 * Each test calls tls_client_config with a CA file or with none, then compares the reported count
 * and PEM text with the OpenSSL context or the built-in bundle. Temporary PEM files made through
 * the test CA supply good, empty and broken input.
 */
#include "net/tls_client_config.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "net/builtin_roots.hpp"
#include "support/test_ca.hpp"

namespace tarvok {
namespace {

using testing::read_text_file;
using testing::write_text_file;

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Counts what OpenSSL really holds, independently of the root_count the configuration reports.
// Both getters lend their pointers, so nothing is freed here.
std::size_t store_size(const TlsClientConfig& config) {
  return static_cast<std::size_t>(
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(config.context.get()))));
}

TEST(TlsClientConfig, CaFileCertificatesAreTheOnlyRootsAndOtherSectionsAreSkipped) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  // Key sections before, between and after the certificates are skipped.
  const std::string key = read_text_file(ca.ca_key_path());
  const std::string path = ca.file("bundle.pem");
  // Two certificates lie among three key sections, so 2 is the expected count below. The server
  // certificate counts as a root like the CA, because everything certified in the file is taken.
  write_text_file(path, key + ca.ca_pem() + key + read_text_file(ca.server_cert_path()) + key);

  // The environment never adds roots.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
  auto config = tls_client_config(path);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // The variables are removed before this check, since a failed ASSERT leaves the test at once and
  // would otherwise leak them into later tests.
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->root_count, 2u);
  EXPECT_EQ(store_size(*config), 2u);
  EXPECT_EQ(count_of(config->roots_pem, "-----BEGIN CERTIFICATE-----"), 2u);
  EXPECT_EQ(config->roots_pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->context.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(config->context.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->context.get()), SSL_VERIFY_PEER);
}

TEST(TlsClientConfig, WithoutCaFileTrustsTheBuiltInRoots) {
  auto config = tls_client_config(std::nullopt);
  ASSERT_TRUE(config) << config.error();
  // The expected count is taken from the bundle itself because its size depends on the build
  // machine. The check against zero keeps two empty results from passing as equal.
  const std::size_t builtin = count_of(builtin_root_certificates_pem(), "-----BEGIN CERTIFICATE-----");
  EXPECT_GT(builtin, 0u);
  EXPECT_EQ(config->root_count, builtin);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->context.get()), TLS1_2_VERSION);
}

TEST(TlsClientConfig, UnusableCaFilesNameThePath) {
  testing::TestCa ca;
  ASSERT_TRUE(ca.ok());
  const std::string missing = ca.file("missing.pem");
  const std::string empty = ca.file("empty.pem");
  const std::string key_only = ca.file("key.pem");
  const std::string broken = ca.file("broken.pem");
  write_text_file(empty, "");
  write_text_file(key_only, read_text_file(ca.ca_key_path()));
  // The certificate markers are intact but the body does not load, so the error differs from that
  // of a file without certificates.
  write_text_file(broken, "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");

  EXPECT_EQ(tls_client_config(missing).error(), "ca_file '" + missing + "': No such file or directory");
  EXPECT_EQ(tls_client_config(empty).error(), "ca_file '" + empty + "' holds no certificates");
  EXPECT_EQ(tls_client_config(key_only).error(), "ca_file '" + key_only + "' holds no certificates");
  const std::string bad = tls_client_config(broken).error();
  EXPECT_TRUE(bad.starts_with("ca_file '" + broken + "': ")) << bad;
  // The wording after the path is left open, but there must be some reason beyond the prefix.
  EXPECT_GT(bad.size(), ("ca_file '" + broken + "': ").size());
}

}  // namespace
}  // namespace tarvok
