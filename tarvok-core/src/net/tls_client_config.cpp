/*
 * Builds an OpenSSL client context whose trust store is filled from one source, either the given
 * CA file or the built-in bundle. read_certificates turns PEM text into parsed certificates and a
 * matching clean PEM text, and tls_client_config loads the former into the store and returns the
 * latter beside the context. Errors travel through OpenSSL's per-thread queue, so the code clears
 * it before parsing and after each error it handles.
 */
#include "net/tls_client_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "net/builtin_roots.hpp"

namespace tarvok {

namespace {

struct RootsBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct RootsX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// For buffers that OpenSSL allocates and hands over, which must go back through its own allocator.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using RootsX509Ptr = std::unique_ptr<X509, RootsX509Free>;

// The most recent OpenSSL error as text, and the queue cleared.
std::string openssl_reason() {
  // The code must be read before the queue is cleared, and clearing keeps this error from being
  // taken for a later one.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Both members describe the same certificates in the same order; read_certificates extends them
// together.
struct Certificates {
  std::vector<RootsX509Ptr> certs;
  std::string pem;
};

// Every "CERTIFICATE" section of the PEM text, in order; other sections are skipped.
std::expected<Certificates, std::string> read_certificates(std::string_view text) {
  // An error left by earlier work on this thread could otherwise be mistaken for the outcome of
  // this parse.
  ERR_clear_error();
  // The BIO reads the caller's text in place, so the text must outlive it.
  std::unique_ptr<BIO, RootsBioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(openssl_reason());
  Certificates out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // Running out of sections is reported as this error, so it is the normal way out. Text with
      // no PEM in it also ends here, with an empty result for the caller to judge.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return std::unexpected(openssl_reason());
    }
    // Owned before the name is tested, so a skipped section is freed too.
    std::unique_ptr<char, OpensslFree> name_owner(name);
    std::unique_ptr<char, OpensslFree> header_owner(header);
    std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
    if (std::string_view(name) != "CERTIFICATE") continue;
    const unsigned char* p = data;
    RootsX509Ptr cert(d2i_X509(nullptr, &p, len));
    // d2i_X509 moves p past what it parsed; stopping short of the end means the section holds more
    // than one certificate's data.
    if (!cert || p != data + len)
      return std::unexpected(cert ? std::string("trailing bytes after a certificate") : openssl_reason());
    std::unique_ptr<BIO, RootsBioFree> pem(BIO_new(BIO_s_mem()));
    // Writing the parsed certificate out again leaves behind any notes or other sections that
    // stood around it in the input.
    if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) return std::unexpected(openssl_reason());
    char* bytes = nullptr;
    // The bytes still belong to the BIO and are copied before it is freed at the end of this pass.
    const long n = BIO_get_mem_data(pem.get(), &bytes);
    out.pem.append(bytes, static_cast<std::size_t>(n));
    out.certs.push_back(std::move(cert));
  }
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return std::move(text).str();
}

}  // namespace

std::expected<TlsClientConfig, std::string> tls_client_config(const std::optional<std::string>& ca_file) {
  Certificates roots;
  if (ca_file) {
    auto text = read_file(*ca_file);
    if (!text) return std::unexpected(fmt::format("ca_file '{}': {}", *ca_file, text.error()));
    auto certs = read_certificates(*text);
    if (!certs) return std::unexpected(fmt::format("ca_file '{}': {}", *ca_file, certs.error()));
    // An empty store would make every verification fail later, so a file without certificates is
    // refused here, where its path can be named.
    if (certs->certs.empty()) return std::unexpected(fmt::format("ca_file '{}' holds no certificates", *ca_file));
    roots = std::move(*certs);
  } else {
    auto certs = read_certificates(builtin_root_certificates_pem());
    if (!certs) return std::unexpected(fmt::format("TLS could not be configured: {}", certs.error()));
    roots = std::move(*certs);
  }

  auto failed = [] { return std::unexpected(fmt::format("TLS could not be configured: {}", openssl_reason())); };
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return failed();
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) {
    return failed();
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  for (const auto& cert : roots.certs) {
    // The store takes its own reference, so the certificates in roots can be freed when this
    // function returns.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // The same root listed twice is not a fault of the file.
      if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      if (ca_file) return std::unexpected(fmt::format("ca_file '{}': {}", *ca_file, openssl_reason()));
      return failed();
    }
  }
  // An OpenSSL client does not verify by default; without this a handshake would go on with an
  // untrusted certificate.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

  TlsClientConfig out;
  out.context = std::move(context);
  out.roots_pem = std::move(roots.pem);
  // Counts the certificates as listed, so one that appears twice counts twice, as it does in
  // roots_pem.
  out.root_count = roots.certs.size();
  return out;
}

}  // namespace tarvok
