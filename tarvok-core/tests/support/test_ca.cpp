/*
 * Runs openssl three times: for a self-signed CA, for a server key with its signing request, and
 * for the certificate the CA issues from that request. The last run reads files made by the first
 * two, so the order is fixed, and the first failure stops the chain and leaves ok_ false. All
 * files live in dir_ and vanish with the TestCa.
 */
#include "support/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvok::testing {

namespace {

bool run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) ADD_FAILURE() << "failed: " << command;
  return rc == 0;
}

}  // namespace

TestCa::TestCa()
    : ca_cert_(dir_.file("ca.pem")),
      ca_key_(dir_.file("ca.key")),
      server_cert_(dir_.file("server.pem")),
      server_key_(dir_.file("server.key")) {
  const std::string ext = dir_.file("server.ext");
  // Clients match the host against subjectAltName, and signing does not copy extensions from the
  // request by default, so they come from this file.
  write_text_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  ok_ = run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarvok-test-ca -keyout {} -out {}",
                        ca_key_, ca_cert_)) &&
        run(fmt::format("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout {} -out {}", server_key_,
                        dir_.file("server.csr"))) &&
        run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -extfile {} -out {}",
                        dir_.file("server.csr"), ca_cert_, ca_key_, ext, server_cert_));
}

std::string TestCa::ca_pem() const {
  return read_text_file(ca_cert_);
}

std::string read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // An unreadable file inserts nothing, which leaves the text empty.
  text << file.rdbuf();
  return std::move(text).str();
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tarvok::testing
